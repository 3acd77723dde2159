#!/usr/bin/env python3
"""The outbox end to end under Wine against the reference server on the build's report
port: for each way the server can fail (down, reset, hang, trickle, garbage, a captive
portal's page with 200, a 500) a silent crash keeps its first report; the next crash's
run, or the host's start-up call, delivers it; the server stores it exactly once and
byte for byte as the reporter first wrote it, its kept detail upload follows as the
answer asks, and the answer's full-dump request is stored for that crash. Then reporters ended by TerminateProcess
at random points of their sends (fixed seed): afterwards every message is stored
exactly once and the outbox is empty."""
import glob
import hashlib
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import silent_report_test as silent  # noqa: E402
from server_fixture import cmd3_fields, cmd4_fields  # noqa: E402
from reporter_log import lines_of_runs_in  # noqa: E402

BUILD, BIN = silent.BUILD, silent.BIN
REPORTER = os.path.join(BIN, "BugReport.exe")
PROBE = os.path.join(BIN, "outbox_probe.exe")
HEADER = 32
FULL_DUMP_NEXT = "<C><FDUMP><FLAG>2</FLAG><REGFLAG>1</REGFLAG></FDUMP></C>"
FAULTS = ("refuse", "reset", "hang", "trickle", "garbage", "portal", "error500")


def outbox_of(temp_dir):
    return os.path.join(temp_dir, "Velmora", "Outbox")


def outbox_files(temp_dir, pattern="*"):
    return sorted(glob.glob(os.path.join(outbox_of(temp_dir), pattern)))


def body_of(path):
    with open(path, "rb") as f:
        return f.read()[HEADER:]


def reporter_log(temp_dir):
    """The reporter's log lines of the runs that worked in temp_dir: every reporter run
    of the prefix writes to the one log, other tests' runs beside this one included."""
    return "\n".join(lines_of_runs_in(BUILD, temp_dir))


def digests(server, cmd=None):
    store = server.store()
    if store is None:
        return []
    where = "" if cmd is None else " WHERE cmd = %d" % cmd
    return [r[0] for r in store.query("SELECT digest FROM messages%s ORDER BY id" % where)]


def silent_crash(temp_dir, app):
    """A silent crash (no restart) of testhost.exe with TMP = temp_dir."""
    got = silent.wine(os.path.join(BIN, "crash_run.exe"), silent.win(temp_dir), "-", "dll-av",
                      "--flags", "7", "--app-name", app, "--uin", str(silent.OUR_UIN),
                      "--ext", "7:8:ext three")
    return silent.key_values(got.stdout.decode(errors="replace"))


def wait_until(what, timeout):
    deadline = time.monotonic() + timeout
    while not what():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class FreshDirs:
    """Folders for a test's runs below the build, removed after it (kept when
    BR_KEEP_SERVER_DATA is set)."""
    prefix = "outbox"

    def setUp(self):
        self.dirs = []

    def tearDown(self):
        if not os.environ.get("BR_KEEP_SERVER_DATA"):
            for d in self.dirs:
                shutil.rmtree(d, ignore_errors=True)

    def fresh_dir(self, name):
        d = tempfile.mkdtemp(prefix="%s_%s_" % (self.prefix, name), dir=BUILD)
        self.dirs.append(d)
        return d


class OutboxEndToEnd(FreshDirs, unittest.TestCase):

    def test_fault_modes_keep_the_report_and_a_later_chance_delivers_it_once(self):
        # The server wants the details: the upload kept beside the first report must
        # follow it once the later answer asks for it.
        # And a full dump of the next such crash: the later answer's request is stored
        # for the crash it answers.
        rules = silent.rules_for_us({"nRet": 0, "config": FULL_DUMP_NEXT})
        for i, mode in enumerate(FAULTS):
            later = "next crash" if i % 2 == 0 else "host start-up call"
            with self.subTest(mode=mode, delivered_by=later):
                temp = self.fresh_dir(mode)
                data = self.fresh_dir(mode + "_store")
                app = "Outbox%s%s" % (mode.capitalize(), silent.RUN_ID)
                with silent.ReportServer(BUILD, rules=rules, mode=mode, data_dir=data):
                    out = silent_crash(temp, app)
                self.assertEqual(out.get("reporter_exit"), "0", out)
                kept = outbox_files(temp, "*.msg")
                self.assertEqual(len(kept), 1, "%s\n%s" % (outbox_files(temp), reporter_log(temp)))
                self.assertEqual(len(outbox_files(temp, "*.after")), 1, "%s\n%s" % (outbox_files(temp),
                                                                                  reporter_log(temp)))
                body = body_of(kept[0])
                with silent.ReportServer(BUILD, rules=rules, data_dir=data) as server:
                    if later == "next crash":
                        out = silent_crash(temp, app + "Next")
                        self.assertEqual(out.get("reporter_exit"), "0", out)
                    else:
                        got = silent.wine(PROBE, "call", silent.win(temp), silent.win(REPORTER))
                        self.assertIn(b"started=1", got.stdout, got)
                    delivered = wait_until(lambda: not outbox_files(temp), 60)
                    self.assertTrue(delivered, "%s\n%s\n%s" % (outbox_files(temp), server.log(), reporter_log(temp)))
                    first = silent.of_app(server.messages(3), app)
                    self.assertEqual(len(first), 1, server.log())
                    # Byte for byte what the first try sent: the body's digest.
                    self.assertEqual(digests(server, 3).count(hashlib.sha256(body).hexdigest()), 1,
                                     server.log())
                    self.assertEqual(silent.registry_value(app, "FullDump"), "0x1", reporter_log(temp))
                    self.assertEqual(silent.registry_value(app, "HASH"), first[0]["fields"]["crash_hash"])
                    upload = silent.of_app(server.messages(4), app)
                    self.assertEqual(len(upload), 1, server.log())
                    self.assertIn("detail2_file", upload[0]["fields"])
                    self.assertEqual(outbox_files(temp), [])

    def test_a_full_disk_sends_the_upload_from_memory(self):
        temp = self.fresh_dir("full_disk")
        box = outbox_of(temp)
        os.makedirs(box)
        # One page: room for the first report (a few hundred bytes), not for the detail
        # upload with its package.
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", box],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("a small file system for the outbox needs mount rights: %s"
                          % mounted.stderr.decode(errors="replace").strip())
        try:
            app = "OutboxFullDisk" + silent.RUN_ID
            rules = silent.rules_for_us({"nRet": 0, "config": "<C/>"})
            with silent.ReportServer(BUILD, rules=rules, data_dir=self.fresh_dir("full_disk_store")) as server:
                out = silent_crash(temp, app)
                self.assertEqual(out.get("reporter_exit"), "0", out)
                upload = silent.of_app(server.messages(4), app)
                self.assertEqual(len(upload), 1, "%s\n%s" % (server.log(), reporter_log(temp)))
                self.assertIn("detail2_file", upload[0]["fields"])
                self.assertEqual(len(silent.of_app(server.messages(3), app)), 1, server.log())
            # Wine gives the full disk as ERROR_DISK_FULL (112).
            self.assertIn("error 112; sending from memory", reporter_log(temp))
            self.assertEqual(outbox_files(temp), [], reporter_log(temp))
        finally:
            subprocess.run(["umount", "-l", box], capture_output=True)

    def test_start_up_call_with_an_empty_outbox_starts_nothing(self):
        temp = self.fresh_dir("empty")
        got = silent.wine(PROBE, "call", silent.win(temp), silent.win(REPORTER))
        self.assertIn(b"started=0", got.stdout, got)

    def test_reporters_ended_at_random_points_still_deliver_each_message_once(self):
        temp = self.fresh_dir("killed")
        data = self.fresh_dir("killed_store")
        os.makedirs(outbox_of(temp))
        rng = random.Random(18)
        bodies = []

        def keep(server, cmd, body):
            # As the reporter writes a message: header, body, made visible by a rename.
            stamp = time.time_ns() // 100 + 116444736000000000 + len(bodies)
            header = (b"BROUTBX1" + cmd.to_bytes(4, "little") + (0).to_bytes(4, "little") +
                      stamp.to_bytes(8, "little") + len(body).to_bytes(8, "little"))
            name = "%016X-%08X-%08X" % (stamp, 1, len(bodies))
            with open(os.path.join(outbox_of(temp), name + ".tmp"), "wb") as f:
                f.write(header + body)
            os.replace(os.path.join(outbox_of(temp), name + ".tmp"), os.path.join(outbox_of(temp), name + ".msg"))
            bodies.append(body)

        with silent.ReportServer(BUILD, rules=silent.rules_for_us({"nRet": 1, "config": "<C/>"}),
                                 data_dir=data) as server:
            kills = 0
            for round_ in range(24):
                # A first report and a detail upload of 2 MiB each round, while few wait,
                # so that the bounds never drop one; the kill falls anywhere from the
                # reporter's start to the end of its sends.
                if len(outbox_files(temp, "*.msg")) < 8:
                    mid = str(1000 + len(bodies))
                    keep(server, 3, server.body(cmd3_fields(UIN=str(silent.OUR_UIN), MID=mid)))
                    package = io.BytesIO()
                    with zipfile.ZipFile(package, "w", zipfile.ZIP_STORED) as z:
                        z.writestr("dump.bin", rng.randbytes(2 << 20))
                    keep(server, 4, server.body(cmd4_fields(detail1="report %s" % mid, detail2=package.getvalue(),
                                                            UIN=str(silent.OUR_UIN), MID=mid)))
                got = silent.wine(PROBE, "kill", silent.win(temp), silent.win(REPORTER),
                                  str(rng.randint(30, 1200)))
                kills += b"ended_by_itself=0" in got.stdout
            # How many kills land before a reporter is done depends on the machine's
            # speed; one that ends it 30-1200 ms after its start always lands some.
            print("%d of 24 reporters ended by TerminateProcess" % kills)
            self.assertGreater(kills, 0)
            got = silent.wine(PROBE, "kill", silent.win(temp), silent.win(REPORTER), "0")
            self.assertIn(b"ended_by_itself=1", got.stdout, got)
            self.assertEqual(outbox_files(temp, "*.msg"), [], "%s\n%s" % (server.log(), reporter_log(temp)))
            stored = digests(server)
            for n, body in enumerate(bodies):
                self.assertEqual(stored.count(hashlib.sha256(body).hexdigest()), 1,
                                 "message %d of %d\n%s" % (n, len(bodies), server.log()))

if __name__ == "__main__":
    unittest.main(verbosity=2)
