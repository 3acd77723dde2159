"""Durable storage of the messages: DIR/reports.db and DIR/files/<id>/."""
import json
import os
import shutil
import sqlite3
import threading
import time


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_durably(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fsync_dir(os.path.dirname(path))


class Store:
    """One SQLite connection behind a lock; a message is answered only after its row is
    committed and its files are on disk."""

    def __init__(self, data_dir):
        self.data_dir = os.path.abspath(data_dir)
        self.files_dir = os.path.join(self.data_dir, "files")
        os.makedirs(self.files_dir, exist_ok=True)
        self.lock = threading.Lock()
        self.db = sqlite3.connect(os.path.join(self.data_dir, "reports.db"), check_same_thread=False,
                                  isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY, cmd INTEGER, "
                        "received REAL, client TEXT, fields TEXT)")

    def add(self, cmd, client, fields, files):
        """files: {name: bytes}, written as files/<id>/<name>; their paths go into fields
        as "<stem>_file"."""
        with self.lock:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                cur = self.db.execute("INSERT INTO messages(cmd, received, client, fields) VALUES (?, ?, ?, ?)",
                                      (cmd, time.time(), client, "{}"))
                msg_id = cur.lastrowid
                folder = os.path.join(self.files_dir, str(msg_id))
                # A folder of this id left by a message that never committed is stale.
                shutil.rmtree(folder, ignore_errors=True)
                if files:
                    os.makedirs(folder)
                    fsync_dir(self.files_dir)
                    for name, data in files.items():
                        path = os.path.join(folder, name)
                        write_durably(path, data)
                        fields[name.split(".")[0] + "_file"] = path
                self.db.execute("UPDATE messages SET fields = ? WHERE id = ?",
                                (json.dumps(fields, ensure_ascii=False), msg_id))
                self.db.execute("COMMIT")
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
            return msg_id

    def rows(self, limit=2000):
        with self.lock:
            cur = self.db.execute("SELECT id, cmd, received, client, fields FROM messages "
                                  "ORDER BY id DESC LIMIT ?", (limit,))
            out = []
            for msg_id, cmd, received, client, fields in cur.fetchall():
                out.append({"id": msg_id, "cmd": cmd, "received": received, "client": client,
                            "fields": json.loads(fields)})
            return out

    def row(self, msg_id):
        with self.lock:
            r = self.db.execute("SELECT id, cmd, received, client, fields FROM messages WHERE id = ?",
                                (msg_id,)).fetchone()
        if r is None:
            return None
        return {"id": r[0], "cmd": r[1], "received": r[2], "client": r[3], "fields": json.loads(r[4])}

