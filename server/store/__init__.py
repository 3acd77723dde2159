"""Where the messages are kept: a database of rows and a folder of their files.

    store = open_store(data_dir)                      # SQLite in DATA/reports.db
    store = open_store(data_dir, "postgresql://...")  # PostgreSQL, files in DATA/files

Both backends share the SQL and the file handling of `base.Store`; several server
processes (and machines sharing the files folder) may use one store at once."""


def open_store(data_dir, database=None):
    if database and database.startswith(("postgresql:", "postgres:")):
        from store.postgres_store import PostgresStore
        return PostgresStore(data_dir, database)
    from store.sqlite_store import SqliteStore
    return SqliteStore(data_dir)
