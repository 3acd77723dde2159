#!/usr/bin/python3
"""Two servers on different ports over one PostgreSQL database and one files folder,
each receiving half of a load: one consistent store, one page, a message sent to both
stored once."""
import re
import shutil
import tempfile
import unittest

from load_support import Load, check_stored
from pg_cluster import PrivateCluster
from server_support import BUILD, main, server_fixture as fx


class TwoServersOneDatabase(unittest.TestCase):
    def test_half_the_load_each_one_store(self):
        data_dir = tempfile.mkdtemp(prefix="server_pg_", dir=BUILD)
        self.addCleanup(shutil.rmtree, data_dir, True)
        with PrivateCluster(BUILD) as cluster:
            with fx.ReportServer(BUILD, port=0, data_dir=data_dir, database=cluster.dsn) as a, \
                    fx.ReportServer(BUILD, port=0, data_dir=data_dir, database=cluster.dsn) as b:
                load = Load(a, [a.port, b.port]).start()
                try:
                    load.wait_acked(120)
                finally:
                    load.stop()
                # The same message to both: stored once, both answer 200.
                again = fx.cmd4_fields(detail1="twice", MID="777")
                self.assertEqual(a.send(again)[0], 200)
                self.assertEqual(b.send(again)[0], 200)
                stored = a.messages()
                self.assertEqual(b.messages(), stored)
                check_stored(self, stored, load.acked)
                self.assertEqual(len([m for m in stored if m["fields"]["MID"] == "777"]), 1)
                self.assertEqual(len(stored), len(load.acked) + 1)
                self.assertEqual(len({m["id"] for m in stored}), len(stored))
                pages = [srv.get("/")[1].decode("utf-8") for srv in (a, b)]
                self.assertEqual(totals(pages[0]), totals(pages[1]))
                self.assertIn("%d messages" % len(stored), pages[0])


def totals(page):
    return re.findall(r"\d+ messages?, \d+ crash hash(?:es)?", page)


if __name__ == "__main__":
    main()
