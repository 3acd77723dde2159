#!/usr/bin/env python3
"""The detail upload with a description and an account, and the user-action report,
sent by report_message_probe.exe to the reference report server on the build's port
(the report URL as the string table has it, trailing blank included)."""
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ["BR_BUILD_DIR"]
PROBE = os.path.join(BUILD, "bin", "report_message_probe.exe")
WINE_RUN = os.path.join(REPO, "tools", "wine-run.sh")
sys.path.insert(0, os.path.join(REPO, "server"))
from server_fixture import ReportServer  # noqa: E402


def probe(*args):
    got = subprocess.run([WINE_RUN, PROBE] + [str(a) for a in args], capture_output=True,
                         timeout=120, env=dict(os.environ, BR_BUILD_DIR=BUILD))
    out = got.stdout.decode(errors="replace")
    assert got.returncode == 0, (got.returncode, out, got.stderr)
    return int(out.split("result=")[1].split()[0])


# Other tests' reporters may report to this server while it runs: it asks nothing of
# them, and only the probe's messages (application "ProtoHost") count.
QUIET = {"default": {"nRet": 1, "config": "<C/>"}}


def ours(server, cmd, count):
    deadline = time.monotonic() + 30
    while True:
        got = [m for m in server.messages(cmd) if m["fields"].get("AppName") == "ProtoHost"]
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


class UserMessages(unittest.TestCase):
    def test_detail_upload_with_description_and_account(self):
        with ReportServer(BUILD, rules=QUIET) as server:
            self.assertNotEqual(probe("cmd4", 10007, 1, "屏幕冻结了 & more", "12345", 0), 0)
            self.assertNotEqual(probe("cmd4", 10007, 0, "", "", 1), 0)
            # Not acknowledged, or nothing of value: nothing reaches the server.
            self.assertEqual(probe("cmd4", 10007, -1, "text", "", 1), 1)
            self.assertEqual(probe("cmd4", 10007, 1, "", "10007", 0), 1)
            stored = ours(server, 4, 2)
            self.assertEqual(len(stored), 2)
            first, second = (m["fields"] for m in stored)
            self.assertEqual(first["UserDescription"], "屏幕冻结了 & more")
            self.assertEqual(first["Account"], "12345")
            self.assertNotIn("detail1_file", first)
            self.assertEqual((first["Cmd"], first["UIN"], first["AppName"]), ("4", "10007", "ProtoHost"))
            # The probe's module name holds "&UIN=1&Cmd=9": it arrives whole and adds nothing.
            self.assertEqual(first["ModuleName"], "proto&UIN=1&Cmd=9.dll")
            self.assertNotIn("UserDescription", second)
            with open(second["detail1_file"], "rb") as f:
                self.assertEqual(f.read(), "probe report text 报告\r\n".encode("utf-8"))

    def test_user_action_report_for_sampled_accounts(self):
        with ReportServer(BUILD, rules=QUIET) as server:
            self.assertNotEqual(probe("cmd5", 10007, 1), 0)
            self.assertNotEqual(probe("cmd5", 17, -1), 0)
            self.assertEqual(probe("cmd5", 10008, 1), 1)
            self.assertEqual(probe("cmd5", 0, 0), 1)
            stored = [m["fields"] for m in ours(server, 5, 2)]
            self.assertEqual(len(stored), 2)
            self.assertEqual((stored[0]["UIN"], stored[0]["UserAction1"]), ("10007", "1"))
            self.assertEqual(stored[1]["UIN"], "17")
            self.assertNotIn("UserAction1", stored[1])
            for f in stored:
                self.assertEqual((f["Cmd"], f["Version"], f["ToolVer"]), ("5", "3", "4.0"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
