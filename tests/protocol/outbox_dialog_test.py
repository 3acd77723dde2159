#!/usr/bin/env python3
"""The outbox with the report dialog, for real under Wine (testhost.exe crashes with
flags 0, dialog_remote.exe acts on the dialog): the close box leaves nothing in the
outbox; for each way the server can fail, OK keeps the first report, the upload and
(where no 200 came) the user-action report, which the host's start-up call then
delivers, each once; an updater that ends the reporter as soon as it starts does not
lose the upload, which went first."""
import os
import re
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import silent_report_test as silent  # noqa: E402
from outbox_e2e_test import FAULTS, FreshDirs, outbox_files, reporter_log, wait_until  # noqa: E402
from reporter_log import reporter_lines as reporter_log_lines  # noqa: E402
import wine_tools  # noqa: E402

BUILD, BIN = silent.BUILD, silent.BIN
RUN_ID = silent.RUN_ID
OFFER_UPDATE = "<C><RE><FLAG>2</FLAG><VER>99999999</VER></RE></C>"
SAMPLED_UIN = 10007  # ends in 7: the user-action report goes out too
# The fault modes that answer no 200 at all.
ACTION_KEPT_IN = ("refuse", "reset", "hang", "error500")


def wine_popen(*args):
    return wine_tools.wine_popen(BUILD, *args)


def first_report_answered(temp, since):
    """Whether the reporter of the crash run in `temp`, started after `since`, has
    logged its first report's answer (the host names its reporter in its output)."""
    try:
        with open(os.path.join(temp, "host_stdout.txt"), errors="replace") as f:
            found = re.search(r"reporter_pid=(\d+)\n", f.read())
    except OSError:
        return False
    return bool(found) and any("发送CMD3成功" in line
                               for line in reporter_log_lines(BUILD, {int(found.group(1))}, since))


def dialog_crash(temp, app, action, reporter, remote_args=(), go_file=None):
    call_name = "Outbox %s" % app
    crash = wine_popen(os.path.join(BIN, "crash_run.exe"), silent.win(temp), "-", "read-av",
                       "--flags", "1", "--lcid", "2052", "--app-name", app, "--call-name", call_name,
                       "--uin", str(SAMPLED_UIN), "--reporter", silent.win(reporter))
    args = ["--call-name", call_name] + list(remote_args)
    if go_file:
        args += ["--go-file", silent.win(go_file)]
    remote = wine_popen(os.path.join(BIN, "dialog_remote.exe"), action, *args)
    seen = silent.key_values(remote.communicate(timeout=180)[0].decode(errors="replace"))
    run = silent.key_values(crash.communicate(timeout=240)[0].decode(errors="replace"))
    return seen, run


class OutboxDialog(FreshDirs, unittest.TestCase):
    prefix = "outbox_dlg"

    def test_close_box_keeps_nothing_and_ok_keeps_everything_for_later(self):
        reporter = os.path.join(BIN, "BugReport.exe")
        rules = {"default": {"nRet": 0, "config": "<C/>"}}
        closed = self.fresh_dir("closed")
        with silent.ReportServer(BUILD, rules=rules, mode="refuse"):
            seen, run = dialog_crash(closed, "OutboxClosed" + RUN_ID, "close", reporter)
            self.assertEqual(seen.get("found"), "1", seen)
            self.assertEqual(outbox_files(closed), [], reporter_log(closed))
        for mode in FAULTS:
            with self.subTest(mode=mode):
                self.ok_keeps_everything_for_later(reporter, rules, mode)

    def ok_keeps_everything_for_later(self, reporter, rules, mode):
        agreed = self.fresh_dir("agreed_" + mode)
        app = "OutboxAgreed%s%s" % (mode.capitalize(), RUN_ID)
        with silent.ReportServer(BUILD, rules=rules, mode=mode):
            seen, run = dialog_crash(agreed, app, "ok", reporter, ["--description", "lost on the train"])
            self.assertEqual(seen.get("found"), "1", seen)
        names = [os.path.basename(p) for p in outbox_files(agreed)]
        # The first report and the upload beside it wait; the user-action report asks for
        # no acknowledgement, so any answer of 200 (a trickled, garbled or portal page)
        # delivers it.
        keeps_action = mode in ACTION_KEPT_IN
        expected = [".msg", ".msg", "fter"] if keeps_action else [".msg", "fter"]
        self.assertEqual(sorted(n[-4:] for n in names), expected, "%s\n%s" % (names, reporter_log(agreed)))
        with silent.ReportServer(BUILD, rules=rules) as server:
            got = silent.wine(os.path.join(BIN, "outbox_probe.exe"), "call", silent.win(agreed),
                              silent.win(reporter))
            self.assertIn(b"started=1", got.stdout, got)
            self.assertTrue(wait_until(lambda: not outbox_files(agreed), 60),
                            "%s\n%s\n%s" % (outbox_files(agreed), server.log(), reporter_log(agreed)))
            self.assertEqual(len(silent.of_app(server.messages(3), app)), 1, server.log())
            upload = silent.of_app(server.messages(4), app)
            self.assertEqual(len(upload), 1, server.log())
            self.assertEqual(upload[0]["fields"].get("UserDescription"), "lost on the train")
            if keeps_action:
                action = silent.of_app(server.messages(5), app)
                self.assertEqual([m["fields"].get("UserAction1") for m in action], ["1"], server.log())

    def test_updater_that_ends_the_reporter_at_once_loses_no_upload(self):
        temp = self.fresh_dir("updater")
        install = os.path.join(temp, "app", "bin")
        os.makedirs(install)
        reporter = os.path.join(install, "BugReport.exe")
        shutil.copy(os.path.join(BIN, "BugReport.exe"), reporter)
        shutil.copy(os.path.join(BIN, "outbox_updater_kill.exe"), os.path.join(install, "riviv.exe"))
        go = os.path.join(temp, "go")
        app = "OutboxUpdater" + RUN_ID
        started = time.time() - 1  # the log's times are whole seconds
        with silent.ReportServer(BUILD, rules={"default": {"nRet": 0, "config": OFFER_UPDATE}}) as server:
            import threading

            def go_when_answered():
                # OK only once the reporter has taken the first report's answer, so
                # that the update is offered.
                wait_until(lambda: first_report_answered(temp, started), 120)
                open(go, "w").close()
            threading.Thread(target=go_when_answered, daemon=True).start()
            seen, run = dialog_crash(temp, app, "ok", reporter, ["--description", "then updated"], go)
            self.assertEqual(seen.get("found"), "1", seen)
            marker = os.path.join(install, "updater_ran.txt")
            self.assertTrue(wait_until(lambda: os.path.exists(marker), 30), reporter_log(temp))
            with open(marker) as f:
                self.assertIn("ended=1", f.read())
            self.assertEqual(run.get("reporter_exit"), "77", run)  # the updater ended it
            upload = silent.of_app(server.messages(4), app)
            self.assertEqual(len(upload), 1, "%s\n%s" % (server.log(), reporter_log(temp)))
            self.assertEqual(upload[0]["fields"].get("UserDescription"), "then updated")
            self.assertEqual(outbox_files(temp), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
