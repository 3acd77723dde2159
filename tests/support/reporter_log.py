"""The reporter's own log lines of a test's runs, for the Python tests that start the
real BugReport.exe: a failing test prints them, so it says why a dump, a send or a
window failed.

    class MyTest(reporter_log.PrintsReporterLog):
        def test_x(self):
            out = run_crash(...)
            reporter_log.note(out)   # any text holding "reporter_pid=N"

Every BugReport.exe of the build writes one log file; the lines of the noted
reporters' processes are picked by their process id (all lines of the test's time when
none was noted).
"""
import glob
import os
import re
import subprocess
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "wine-run.sh")


def reporter_log_text(build):
    """The build's reporter log as zlgview.exe prints it ("" when there is none)."""
    logs = glob.glob(os.path.join(build, "wineprefix", "drive_c", "users", "*", "AppData",
                                  "Roaming", "Velmora", "Logs", "BugReport.zlg"))
    if not logs:
        return ""
    try:
        got = subprocess.run([WINE_RUN, os.path.join(build, "bin", "zlgview.exe"),
                              "Z:" + logs[0].replace("/", "\\")],
                             capture_output=True, timeout=120, env=dict(os.environ, BR_BUILD_DIR=build))
    except subprocess.TimeoutExpired:
        return "(zlgview.exe did not end in 120 s)"
    return got.stdout.decode(errors="replace")


def reporter_lines(build, pids, since):
    """Lines of the reporter processes `pids` (Windows ids), or, with none, of every
    reporter since `since` (a time.time() value)."""
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(since))
    out = []
    for line in reporter_log_text(build).splitlines():
        m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)Z pid=(\d+) ", line)
        if not m:
            continue
        if (int(m.group(2)) in pids) if pids else m.group(1) >= stamp:
            out.append(line)
    return out


_noted_pids = set()


def note(text):
    """Notes the reporters named in a run's output ("reporter_pid=N") for the running test."""
    for pid in re.findall(r"reporter_pid=(\d+)", text or ""):
        _noted_pids.add(int(pid))


class PrintsReporterLog(unittest.TestCase):
    """A test case that prints the reporter's log lines of its runs when it fails."""

    def run(self, result=None):
        _noted_pids.clear()
        started = time.time()
        bad_before = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > bad_before:
            build = os.environ.get("BR_BUILD_DIR", "")
            lines = reporter_lines(build, set(_noted_pids), started - 1)
            print("---- %d log line(s) of the reporter during %s:" % (len(lines), self.id()))
            for line in lines:
                print("  " + line)
            print("----", flush=True)
        return outcome
