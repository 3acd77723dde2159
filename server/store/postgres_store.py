"""PostgreSQL behind several server processes or machines: rows in the database,
files in a folder they all share (DATA/files)."""
import os

from store.base import Store

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS messages(id BIGSERIAL PRIMARY KEY, cmd INTEGER, received DOUBLE PRECISION, "
    "client TEXT, fields TEXT, files TEXT, day BIGINT, digest TEXT, crash_hash TEXT, version TEXT, "
    "uin TEXT, mid TEXT, module TEXT)",
    "CREATE TABLE IF NOT EXISTS seen(digest TEXT PRIMARY KEY, msg_id BIGINT, received DOUBLE PRECISION)",
    "CREATE INDEX IF NOT EXISTS messages_hash ON messages(crash_hash, cmd)",
    "CREATE INDEX IF NOT EXISTS messages_mid ON messages(mid)",
)


class PostgresStore(Store):
    placeholder = "%s"
    schema = SCHEMA

    def __init__(self, data_dir, dsn):
        import psycopg2  # Debian's python3-psycopg2, in /usr/bin/python3
        self._driver = psycopg2
        self.dsn = dsn
        self.data_dir = os.path.abspath(data_dir)
        super().__init__(os.path.join(self.data_dir, "files"))

    def _connect(self):
        db = self._driver.connect(self.dsn, connect_timeout=10)
        db.autocommit = False
        return db

    def _begin(self, db):
        pass  # psycopg2 opens a transaction at the first statement

    def create_schema(self):
        # Two servers starting at once over one database: one creates, the other waits.
        db = self._db()
        self.execute(db, "SELECT pg_advisory_xact_lock(20260001)")
        for statement in self.schema:
            self.execute(db, statement)
        db.commit()
