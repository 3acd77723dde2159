"""The embedded default: DATA/reports.db (SQLite, WAL, synced at each commit) and
DATA/files/. Several processes of one machine share it; a writer waits for the others
at most BUSY_TIMEOUT."""
import contextlib
import fcntl
import os
import sqlite3
import threading

from store.base import Store

BUSY_TIMEOUT = 30.0

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY, cmd INTEGER, received REAL, client TEXT, "
    "fields TEXT, files TEXT, day INTEGER, digest TEXT, crash_hash TEXT, version TEXT, uin TEXT, "
    "mid TEXT, module TEXT)",
    "CREATE TABLE IF NOT EXISTS seen(digest TEXT PRIMARY KEY, msg_id INTEGER, received REAL)",
    "CREATE INDEX IF NOT EXISTS messages_hash ON messages(crash_hash, cmd)",
    "CREATE INDEX IF NOT EXISTS messages_mid ON messages(mid)",
)


class SqliteStore(Store):
    schema = SCHEMA

    def __init__(self, data_dir, read_only=False):
        self.data_dir = os.path.abspath(data_dir)
        self.path = os.path.join(self.data_dir, "reports.db")
        self.read_only = read_only
        self._thread_lock = threading.Lock()
        self._lock_file = None
        super().__init__(os.path.join(self.data_dir, "files"))

    def _connect(self):
        if self.read_only:
            db = sqlite3.connect("file:%s?mode=ro" % self.path.replace("?", "%3f"), uri=True,
                                 timeout=BUSY_TIMEOUT, isolation_level=None)
        else:
            db = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT, isolation_level=None)
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("PRAGMA synchronous=FULL")
        return _Autocommitting(db)

    def _begin(self, db):
        db.begin_immediate()

    @contextlib.contextmanager
    def write_lock(self):
        """One writer at a time, across threads and processes, handed on at once:
        SQLite's own busy wait sleeps in steps of up to 100 ms, which at many
        concurrent writers costs more than the writing."""
        with self._thread_lock:
            if self._lock_file is None:
                self._lock_file = open(self.path + ".lock", "a+b")
            fcntl.flock(self._lock_file.fileno(), fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(self._lock_file.fileno(), fcntl.LOCK_UN)


class _Autocommitting:
    """sqlite3 in autocommit mode with explicit transactions: commit and rollback do
    nothing outside one, so reads need no transaction of their own."""

    def __init__(self, db):
        self.db = db

    def cursor(self):
        return self.db.cursor()

    def begin_immediate(self):
        self.db.execute("BEGIN IMMEDIATE")

    def commit(self):
        if self.db.in_transaction:
            self.db.execute("COMMIT")

    def rollback(self):
        if self.db.in_transaction:
            self.db.execute("ROLLBACK")

    def close(self):
        self.db.close()
