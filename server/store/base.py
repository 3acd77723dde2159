"""The store's SQL and its rules, shared by the SQLite and PostgreSQL backends.

A message is answered only after its row is committed and its files are on disk. A
message whose body was stored already within a day (the same SHA-256) is stored once:
`add` answers the first copy's id. Each thread uses a connection of its own."""
import contextlib
import json
import queue
import threading
import time

from store.files import FilesFolder

SAME_MESSAGE_WINDOW = 86400.0
# Columns the page sorts, filters and counts by, copied out of the fields.
INDEXED = (("crash_hash", "crash_hash"), ("version", "version_text"), ("uin", "UIN"),
           ("mid", "MID"), ("module", "ModuleName"))
ROW_COLUMNS = "id, cmd, received, client, fields, files"
# The longest a message waits for its commit; the databases' own lock waits are shorter.
COMMIT_WAIT = 120.0
BATCH_LIMIT = 256


class Store:
    # Set by the backends: the placeholder of their driver and their schema.
    placeholder = "?"
    schema = ()

    def __init__(self, files_root):
        self.files = FilesFolder(files_root)
        self._local = threading.local()
        self._committer_lock = threading.Lock()
        self._committer_thread = None
        # A server's workers hand their rows to its writer process (store.writer);
        # without one, a thread of this process commits them.
        self.writer = None

    # -- backends provide
    def _connect(self):
        raise NotImplementedError

    def _begin(self, db):
        raise NotImplementedError

    def write_lock(self):
        """Held around a writing transaction; the database's own locking by default."""
        return contextlib.nullcontext()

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
        before and this copy was not). The files are written by the calling thread;
        the rows of all messages waiting at one moment go in one transaction (one
        commit, one sync), so many writers do not queue for the database one by one."""
        now = time.time() if now is None else now
        job = _Job(cmd, client, fields, files, digest, now, self.files.stage(files))
        if self.writer is not None:
            try:
                return self.writer.submit(job)
            except BaseException:
                self.files.discard(job.staged)
                raise
        self._committer().submit(job)
        if not job.done.wait(COMMIT_WAIT):
            raise TimeoutError("the store did not commit within %d s" % COMMIT_WAIT)
        if job.error is not None:
            raise job.error
        return job.result

    def _committer(self):
        with self._committer_lock:
            if self._committer_thread is None or not self._committer_thread.is_alive():
                self._committer_thread = _Committer(self)
                self._committer_thread.start()
            return self._committer_thread

    def commit_batch(self, jobs):
        """One transaction for the jobs (sorted by digest, so that two servers never
        wait for each other's rows in opposite orders)."""
        jobs = sorted(jobs, key=lambda j: j.digest)
        placed = []
        db = self._db()
        try:
            with self.write_lock():
                self._begin(db)
                for job in jobs:
                    self._add_one(db, job, placed)
                if placed:
                    self.files.sync_root()
                db.commit()
        except BaseException:
            db.rollback()
            for staged, msg_id in placed:  # back where they were, for a try alone
                self.files.unplace(staged, msg_id)
            raise
        for job in jobs:
            if job.result[1]:
                self.files.discard(job.staged)

    def _add_one(self, db, job, placed):
        earlier = self.execute(db, "SELECT msg_id FROM seen WHERE digest = ? AND received >= ?",
                               (job.digest, job.now - SAME_MESSAGE_WINDOW)).fetchone()
        if earlier is not None:
            job.result = (earlier[0], True)
            return
        values = [job.cmd, job.now, job.client, json.dumps(job.fields, sort_keys=True),
                  json.dumps(sorted(job.files)), int(job.now // 86400), job.digest]
        values += [job.fields.get(name, "") for _, name in INDEXED]
        msg_id = self.execute(
            db, "INSERT INTO messages(cmd, received, client, fields, files, day, digest, %s) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, %s) RETURNING id" % (
                ", ".join(c for c, _ in INDEXED), ", ".join("?" * len(INDEXED))), values).fetchone()[0]
        # Taken by another server between the look-up and here: theirs is the copy.
        won = self.execute(db, "INSERT INTO seen(digest, msg_id, received) VALUES (?, ?, ?) "
                           "ON CONFLICT (digest) DO UPDATE SET msg_id = excluded.msg_id, "
                           "received = excluded.received WHERE seen.received < ?",
                           (job.digest, msg_id, job.now, job.now - SAME_MESSAGE_WINDOW)).rowcount
        if won == 0:
            self.execute(db, "DELETE FROM messages WHERE id = ?", (msg_id,))
            job.result = (self.execute(db, "SELECT msg_id FROM seen WHERE digest = ?",
                                       (job.digest,)).fetchone()[0], True)
            return
        if job.staged:
            self.files.place(job.staged, msg_id, sync=False)
            placed.append((job.staged, msg_id))
        job.result = (msg_id, False)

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


class _Job:
    def __init__(self, cmd, client, fields, files, digest, now, staged):
        self.cmd, self.client, self.fields, self.files = cmd, client, fields, files
        self.digest, self.now, self.staged = digest, now, staged
        self.result = None
        self.error = None
        self.done = threading.Event()


class _Committer(threading.Thread):
    """Takes every job waiting and commits them together; when a batch fails, each
    of its jobs is tried alone, so that one bad message fails only itself."""

    def __init__(self, store):
        super().__init__(daemon=True, name="committer")
        self.store = store
        self.queue = queue.Queue()

    def submit(self, job):
        self.queue.put(job)

    def run(self):
        while True:
            batch = [self.queue.get()]
            while len(batch) < BATCH_LIMIT:
                try:
                    batch.append(self.queue.get_nowait())
                except queue.Empty:
                    break
            self.commit(batch)

    def commit(self, batch):
        try:
            self.store.commit_batch(batch)
        except Exception as e:
            if len(batch) == 1:
                batch[0].error = e
                self.store.files.discard(batch[0].staged)
            else:
                for job in batch:
                    self.commit([job])
                return
        for job in batch:
            job.done.set()
