#!/usr/bin/python3
"""kill -9 of the server during a load, several times, on both stores: every message
it acknowledged is stored once and byte for byte afterwards."""
import os
import shutil
import socket
import sqlite3
import tempfile
import time
import unittest

from load_support import Load, check_stored
from pg_cluster import PrivateCluster
from server_support import BUILD, main, server_fixture as fx

KILLS = 4
ACKS_BETWEEN_KILLS = 40


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class KillDuringLoad:
    database = None

    def test_acknowledged_messages_survive_kill_9_during_load(self):
        data_dir = tempfile.mkdtemp(prefix="server_kill_", dir=BUILD)
        self.addCleanup(shutil.rmtree, data_dir, True)
        port = free_port()
        server = lambda: fx.ReportServer(BUILD, port=port, data_dir=data_dir, database=self.database,  # noqa: E731
                                         workers=4)
        srv = server().start()
        load = Load(srv, [port]).start()
        try:
            for k in range(KILLS):
                load.wait_acked((k + 1) * ACKS_BETWEEN_KILLS)
                srv.stop(kill=True)
                srv = server().start()
            load.wait_acked((KILLS + 1) * ACKS_BETWEEN_KILLS)
        finally:
            load.stop()
        try:
            check_stored(self, srv.messages(), load.acked)
            self.check_database(data_dir)
        except AssertionError:
            print(srv.log()[-5000:])
            raise
        finally:
            srv.__exit__(None, None, None)

    def check_database(self, data_dir):
        pass


class Replaced(unittest.TestCase):
    def test_a_killed_worker_or_writer_is_replaced(self):
        with fx.ReportServer(BUILD, port=0) as srv:
            for n, (what, pid) in enumerate([("writer", srv.writer_pid), ("worker", srv.workers_pids[0])]):
                with self.subTest(what):
                    os.kill(pid, 9)
                    # Until the supervisor has started another, messages may be refused.
                    deadline = time.monotonic() + 60
                    while srv.send(fx.cmd3_fields(MID="5%02d" % n))[0] != 200:
                        self.assertLess(time.monotonic(), deadline, srv.log()[-3000:])
                    while "%s %d ended" % (what, pid) not in srv.log():  # the supervisor saw it
                        self.assertLess(time.monotonic(), deadline, srv.log()[-3000:])
                        time.sleep(0.05)
            self.assertEqual(sorted(m["fields"]["MID"] for m in srv.messages(3)), ["500", "501"])


class SqliteKill(KillDuringLoad, unittest.TestCase):
    def check_database(self, data_dir):
        db = sqlite3.connect(os.path.join(data_dir, "reports.db"))
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        finally:
            db.close()


class PostgresKill(KillDuringLoad, unittest.TestCase):
    def setUp(self):
        self.cluster = PrivateCluster(BUILD).start()
        self.addCleanup(self.cluster.stop)
        self.database = self.cluster.dsn


if __name__ == "__main__":
    main()
