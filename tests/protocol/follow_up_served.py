#!/usr/bin/env python3
"""The follow-up actions against the reference report server under Wine: its answer
offers the assist tool or the update, the assist tool comes from its download port,
and only a tool signed by the publisher under the prefix's test root is started."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ["BR_BUILD_DIR"]
BIN = os.path.join(BUILD, "bin")
SIGNED = os.path.join(BIN, "follow_up_signing")
WINE_RUN = os.path.join(REPO, "tools", "wine-run.sh")
sys.path.insert(0, os.path.join(REPO, "server"))
from server_fixture import ReportServer  # noqa: E402

HASH = "00112233445566778899AABBCCDDEEFF"
OFFER_ASSIST = "<C><CT><FLAG>2</FLAG></CT></C>"
OFFER_UPDATE = "<C><RE><FLAG>2</FLAG><VER>99999999</VER></RE></C>"


def win(path):
    return "Z:" + path.replace("/", "\\")


def rules(config):
    return {"default": {"nRet": 1, "config": config}}


class Probe:
    """Runs follow_up_probe.exe from `exe_dir` with the recorder writing to a file."""

    def __init__(self, work, exe_dir=BIN):
        self.exe = os.path.join(exe_dir, "follow_up_probe.exe")
        self.record = os.path.join(work, "record.txt")

    def run(self, mode, root_trusted):
        if os.path.exists(self.record):
            os.remove(self.record)
        env = dict(os.environ, BR_BUILD_DIR=BUILD, BR_RECORD_FILE=win(self.record))
        args = [WINE_RUN, os.path.join(BIN, "follow_up_root.exe"), "add" if root_trusted else "remove",
                win(os.path.join(SIGNED, "root.der"))]
        subprocess.run(args, check=True, capture_output=True, timeout=120, env=env)
        # The tool lands in the current folder when the application-data one is missing.
        got = subprocess.run([WINE_RUN, self.exe, mode], capture_output=True, timeout=240, env=env,
                             cwd=os.path.dirname(self.record))
        self.out = got.stdout.decode("utf-8", "replace")
        self.result = "result=1" in self.out.splitlines()
        self.ack = "ack=1" in self.out.splitlines()
        self.log = [l[4:] for l in self.out.splitlines() if l.startswith("log=")]
        return self

    def started(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return f.read().splitlines()


class FollowUpServedTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="follow_up_served_", dir=BUILD)
        self.addCleanup(shutil.rmtree, self.work, True)

    def assist(self, sample, config=OFFER_ASSIST, root_trusted=True):
        path = os.path.join(SIGNED, sample) if sample else os.path.join(self.work, "absent.exe")
        with ReportServer(BUILD, rules=rules(config), assist_file=path):
            probe = Probe(self.work).run("assist", root_trusted)
        self.assertTrue(probe.ack, probe.out)
        return probe

    def test_trusted_tool_is_downloaded_and_started(self):
        probe = self.assist("good.exe")
        self.assertTrue(probe.result, probe.out)
        self.assertIn("DownloadAssistTools: launch nuvohelper successfully.", probe.log)
        started = probe.started()
        self.assertEqual(len(started), 1, probe.out)
        self.assertRegex(started[0], r'^"[^"]*\\NuvoTroubleShoot\.exe" 0 %s$' % HASH)

    def test_untrusted_downloads_are_never_started(self):
        for sample, trusted in (("wrong_publisher.exe", True), ("untrusted_root.exe", True),
                                ("altered.exe", True), ("unsigned.exe", True),
                                # the server's own 404 page when it has no tool to give
                                (None, True),
                                # the publisher's tool once its root is not trusted
                                ("good.exe", False)):
            with self.subTest(sample=sample, root_trusted=trusted):
                probe = self.assist(sample, root_trusted=trusted)
                self.assertFalse(probe.result, probe.out)
                self.assertIn("DownloadAssitTools: nuvohelper is not trusted", probe.log)
                self.assertEqual(probe.started(), [])

    def test_no_offer_no_download(self):
        probe = self.assist("good.exe", config="<C/>")
        self.assertFalse(probe.result, probe.out)
        self.assertFalse(any("FetchAssistTool" in l or "nuvohelper" in l for l in probe.log), probe.out)
        self.assertEqual(probe.started(), [])

    def test_offered_update_starts_the_updater_of_the_parent_folder(self):
        # <app>\Bin\follow_up_probe.exe with riviv.exe only in <app>.
        app = os.path.join(self.work, "app")
        os.makedirs(os.path.join(app, "Bin"))
        shutil.copy(os.path.join(BIN, "follow_up_probe.exe"), os.path.join(app, "Bin"))
        shutil.copy(os.path.join(BIN, "follow_up_recorder.exe"), os.path.join(app, "riviv.exe"))
        with ReportServer(BUILD, rules=rules(OFFER_UPDATE)):
            probe = Probe(self.work, os.path.join(app, "Bin")).run("update", True)
        self.assertTrue(probe.ack and probe.result, probe.out)
        self.assertTrue(any(l.endswith("not exist so uplevel dir") for l in probe.log), probe.out)
        self.assertEqual(probe.started(), ['"%s" /manual 0' % win(os.path.join(app, "riviv.exe"))])
        with ReportServer(BUILD, rules=rules("<C/>")):
            probe = Probe(self.work, os.path.join(app, "Bin")).run("update", True)
        self.assertFalse(probe.result, probe.out)
        self.assertEqual(probe.started(), [])

    @classmethod
    def tearDownClass(cls):
        env = dict(os.environ, BR_BUILD_DIR=BUILD)
        subprocess.run([WINE_RUN, os.path.join(BIN, "follow_up_root.exe"), "remove",
                        win(os.path.join(SIGNED, "root.der"))], capture_output=True, timeout=120, env=env)


if __name__ == "__main__":
    unittest.main(verbosity=2)
