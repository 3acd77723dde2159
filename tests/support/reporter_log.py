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

from wine_tools import win, wine


def reporter_log_text(build, since=0.0):
    """The build's reporter log as zlgview.exe prints it, its rotated parts (.2, .1)
    first ("" when there is none). A part last written before `since` (a time.time()
    value) holds no line of that time on and is not read."""
    log = os.path.join(build, "wineprefix", "drive_c", "users", "*", "AppData", "Roaming", "Velmora", "Logs",
                       "BugReport.zlg")
    texts = []
    for path in [p for suffix in (".2", ".1", "") for p in glob.glob(log + suffix)]:
        try:
            if os.path.getmtime(path) < since:
                continue
            got = wine(build, os.path.join(build, "bin", "zlgview.exe"), win(path), timeout=120)
        except OSError:
            continue  # rotated away meanwhile
        except subprocess.TimeoutExpired:
            texts.append("(zlgview.exe did not end in 120 s)\n")
            continue
        texts.append(got.stdout.decode("utf-8", errors="replace"))
    return "".join(texts)


_LINE = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)Z pid=(\d+) tid=\d+ run=(\S+) ")


def reporter_lines(build, pids, since):
    """Lines written since `since` (a time.time() value), of the reporter processes
    `pids` (Windows ids) when any are given. Wine gives ids out again, so a process id
    names a reporter only together with the time."""
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(since))
    out = []
    for line in reporter_log_text(build, since).splitlines():
        m = _LINE.match(line)
        if m and m.group(1) >= stamp and (not pids or int(m.group(2)) in pids):
            out.append(line)
    return out


def lines_of_runs_in(build, folder):
    """Lines of the reporter runs that named `folder` (a folder of the test's own, made
    fresh for it) in any line of theirs: the runs that worked in it."""
    name = os.path.basename(os.path.normpath(folder)).lower()
    lines = [(m.group(3) if m else None, line)
             for line in reporter_log_text(build).splitlines() for m in [_LINE.match(line)]]
    runs = {run for run, line in lines if run and name in line.lower()}
    return [line for run, line in lines if run in runs]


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
