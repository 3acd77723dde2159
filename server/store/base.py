"""The store's SQL and its rules, shared by the SQLite and PostgreSQL backends.

A message is answered only after its row is committed and its files are on disk. A
message whose body was stored already within a day (the same SHA-256) is stored once:
`add` answers the first copy's id. Each thread uses a connection of its own."""
import json
import threading
import time

from store.files import FilesFolder

SAME_MESSAGE_WINDOW = 86400.0
# Columns the page sorts, filters and counts by, copied out of the fields.
INDEXED = (("crash_hash", "crash_hash"), ("version", "version_text"), ("uin", "UIN"),
           ("mid", "MID"), ("module", "ModuleName"))
ROW_COLUMNS = "id, cmd, received, client, fields, files"


class Store:
    # Set by the backends: the placeholder of their driver and their schema.
    placeholder = "?"
    schema = ()

    def __init__(self, files_root):
        self.files = FilesFolder(files_root)
        self._local = threading.local()

    # -- backends provide
    def _connect(self):
        raise NotImplementedError

    def _begin(self, db):
        raise NotImplementedError

    # -- connections
    def _db(self):
        db = getattr(self._local, "db", None)
        if db is None:
            db = self._local.db = self._connect()
        return db

    def _sql(self, text):
        return text.replace("?", self.placeholder) if self.placeholder != "?" else text

    def execute(self, db, text, args=()):
        cur = db.cursor()
        cur.execute(self._sql(text), args)
        return cur

    def query(self, text, args=()):
        db = self._db()
        try:
            cur = self.execute(db, text, args)
            rows = cur.fetchall()
            db.commit()
            return rows
        except BaseException:
            db.rollback()
            raise

    def create_schema(self):
        db = self._db()
        for statement in self.schema:
            self.execute(db, statement)
        db.commit()

    def close(self):
        db = getattr(self._local, "db", None)
        if db is not None:
            db.close()
            self._local.db = None

    # -- writing
    def add(self, cmd, client, fields, files, digest, now=None):
        """files: {name: bytes}. -> (message id, True when the same message was stored
        before and this copy was not)."""
        now = time.time() if now is None else now
        staged = self.files.stage(files)
        db = self._db()
        msg_id = None
        try:
            self._begin(db)
            earlier = self.execute(db, "SELECT msg_id FROM seen WHERE digest = ? AND received >= ?",
                                   (digest, now - SAME_MESSAGE_WINDOW)).fetchone()
            if earlier is not None:
                db.rollback()
                self.files.discard(staged)
                return earlier[0], True
            values = [cmd, now, client, json.dumps(fields, sort_keys=True),
                      json.dumps(sorted(files)), int(now // 86400), digest]
            values += [fields.get(name, "") for _, name in INDEXED]
            msg_id = self.execute(
                db, "INSERT INTO messages(cmd, received, client, fields, files, day, digest, %s) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, %s) RETURNING id" % (
                    ", ".join(c for c, _ in INDEXED), ", ".join("?" * len(INDEXED))), values).fetchone()[0]
            # Taken by another server between the look-up and here: theirs is the copy.
            won = self.execute(db, "INSERT INTO seen(digest, msg_id, received) VALUES (?, ?, ?) "
                               "ON CONFLICT (digest) DO UPDATE SET msg_id = excluded.msg_id, "
                               "received = excluded.received WHERE seen.received < ?",
                               (digest, msg_id, now, now - SAME_MESSAGE_WINDOW)).rowcount
            if won == 0:
                db.rollback()
                self.files.discard(staged)
                return self.query("SELECT msg_id FROM seen WHERE digest = ?", (digest,))[0][0], True
            if staged:
                self.files.place(staged, msg_id)
                staged = None
            db.commit()
            return msg_id, False
        except BaseException:
            db.rollback()
            self.files.discard(staged)
            if msg_id is not None and staged is None and files:
                self.files.remove(msg_id)
            raise

    # -- reading
    def _row(self, r):
        return {"id": r[0], "cmd": r[1], "received": r[2], "client": r[3], "fields": json.loads(r[4]),
                "files": {name: self.files.path(r[0], name) for name in json.loads(r[5] or "[]")}}

    def row(self, msg_id):
        rows = self.query("SELECT %s FROM messages WHERE id = ?" % ROW_COLUMNS, (msg_id,))
        return self._row(rows[0]) if rows else None

    def rows(self, cmd=None):
        where = " WHERE cmd = ?" if cmd is not None else ""
        return [self._row(r) for r in self.query("SELECT %s FROM messages%s ORDER BY id" % (ROW_COLUMNS, where),
                                                 (cmd,) if cmd is not None else ())]

    def rows_where(self, column, value, limit=200):
        """Messages with one indexed column's value, newest first."""
        assert column in dict(INDEXED)
        return [self._row(r) for r in self.query(
            "SELECT %s FROM messages WHERE %s = ? ORDER BY id DESC LIMIT ?" % (ROW_COLUMNS, column),
            (value, limit))]

    def count(self):
        return self.query("SELECT COUNT(*) FROM messages")[0][0]
