#!/usr/bin/env python3
"""testhost.exe crashes for real with the dialog's flags (0) and reports to the
reference server on the build's report port; another program confirms or closes the
report dialog through its window messages. Checked: what the server stores (CMD4 with
the typed description and account, CMD5 with the user's choice for a sampled account)
and whether the host is started again."""
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ["BR_BUILD_DIR"]
BIN = os.path.join(BUILD, "bin")
sys.path.insert(0, os.path.join(REPO, "server"))
from server_fixture import ReportServer  # noqa: E402
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import reporter_log  # noqa: E402
from wine_tools import key_values, win  # noqa: E402
import wine_tools  # noqa: E402

VICTIM = os.path.join(BIN, "process_control_victim.exe")
RUN_ID = "%x" % (int(time.time() * 1000) & 0xFFFFFFF)


def wine_popen(*args):
    return wine_tools.wine_popen(BUILD, *args)


class DialogCrash:
    """One crash with the dialog: the host runs under crash_run.exe in a folder of its
    own; dialog_remote.exe acts on the dialog as told."""

    def __init__(self, name, action, uin, as_client=False, remote_args=()):
        self.dir = tempfile.mkdtemp(prefix="dialog_%s_" % name, dir=BUILD)
        self.app = "DlgHost%s%s" % (name, RUN_ID)
        call_name = "Dlg %s %s" % (name, RUN_ID)
        self.marker = os.path.join(self.dir, "restarted.txt")
        host, extra = "-", []
        if as_client:
            # The account row is asked for from the chat client only.
            host = os.path.join(self.dir, "Nuvo.exe")
            shutil.copy(os.path.join(BIN, "testhost.exe"), host)
            shutil.copy(os.path.join(BIN, "testhost_crash.dll"), self.dir)
            host = win(host)
            extra = ["--reporter", win(os.path.join(BIN, "BugReport.exe"))]
        restart = '"%s" marker "%s"' % (win(VICTIM), win(self.marker))
        crash = wine_popen(os.path.join(BIN, "crash_run.exe"), win(self.dir), host, "read-av",
                           "--flags", "0", "--lcid", "2052", "--app-name", self.app,
                           "--call-name", call_name,
                           "--uin", str(uin), "--restart-path", win(VICTIM),
                           "--restart-cmdline", restart, *extra)
        remote = wine_popen(os.path.join(BIN, "dialog_remote.exe"), action,
                            "--call-name", call_name, *remote_args)
        self.seen = key_values(remote.communicate(timeout=180)[0].decode(errors="replace"))
        run = crash.communicate(timeout=240)[0].decode(errors="replace")
        reporter_log.note(run)
        self.run = key_values(run)

    def restarted(self, wait_s=60):
        deadline = time.monotonic() + wait_s
        while time.monotonic() < deadline and not os.path.exists(self.marker):
            time.sleep(0.1)
        return os.path.exists(self.marker)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def of_app(messages, app):
    return [m for m in messages if m["fields"].get("AppName") == app]


class ReportDialogEndToEnd(reporter_log.PrintsReporterLog):
    def setUp(self):
        self.server = ReportServer(BUILD, rules={"default": {"nRet": 0, "config": "<C/>"}})
        self.server.start()
        self.crashes = []

    def tearDown(self):
        self.server.stop()
        for crash in self.crashes:
            crash.cleanup()

    def crash(self, *args, **kwargs):
        c = DialogCrash(*args, **kwargs)
        self.crashes.append(c)
        self.assertEqual(c.seen.get("found"), "1", c.seen)
        return c

    def stored(self, cmd, app, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = of_app(self.server.messages(cmd), app)
            if len(got) >= count:
                return got
            time.sleep(0.2)
        return of_app(self.server.messages(cmd), app)

    def test_ok_sends_typed_description_and_account_and_restarts(self):
        c = self.crash("ok", "ok", 0, as_client=True,
                       remote_args=["--account", " 12347 ", "--description", "发送文件时崩溃了"])
        self.assertEqual(c.seen["caption"], "错误报告")
        self.assertEqual(c.seen["account_shown"], "1")
        self.assertEqual(c.seen["account"], "请输入您的Nuvo帐号")
        self.assertEqual(c.seen["restart"], "1")
        cmd4 = self.stored(4, c.app)
        self.assertEqual(len(cmd4), 1, self.server.messages(4))
        self.assertEqual(cmd4[0]["fields"]["Account"], "12347")  # typed, trimmed
        self.assertEqual(cmd4[0]["fields"]["UserDescription"], "发送文件时崩溃了")
        self.assertEqual(of_app(self.server.messages(5), c.app), [])  # account 0: not sampled
        self.assertTrue(c.restarted())
        self.assertEqual(c.run.get("reporter_exit"), "0", c.run)

    def test_sampled_account_reports_the_choice(self):
        # The account ends in 7: CMD5 goes out, 1 after a sent report, 0 after the
        # close box (and no details, no restart then).
        sent = self.crash("sent", "ok", 10007, remote_args=["--description", "after login"])
        self.assertEqual(sent.seen["account_shown"], "0")
        cmd4 = self.stored(4, sent.app)
        self.assertEqual(len(cmd4), 1)
        self.assertEqual(cmd4[0]["fields"]["Account"], "10007")
        self.assertEqual(cmd4[0]["fields"]["UserDescription"], "after login")
        cmd5 = self.stored(5, sent.app)
        self.assertEqual([m["fields"].get("UserAction1") for m in cmd5], ["1"])
        self.assertTrue(sent.restarted())

        closed = self.crash("closed", "close", 10007)
        cmd5 = self.stored(5, closed.app)
        self.assertEqual([m["fields"].get("UserAction1") for m in cmd5], ["0"])
        self.assertEqual(of_app(self.server.messages(4), closed.app), [])
        self.assertFalse(closed.restarted(wait_s=2))
        self.assertEqual(closed.run.get("reporter_exit"), "0", closed.run)


if __name__ == "__main__":
    unittest.main(verbosity=2)
