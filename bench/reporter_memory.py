#!/usr/bin/python3
"""The whole reporter's peak memory after a real crash: testhost.exe crashes silently
under Wine, BugReport.exe reports it to the reference server on the build's report
port, the server asks for the details and the upload with the package is sent.

    bench/reporter_memory.py BUILD_DIR [--runs N] [--sizes 5120,204800,5242880]

For each package size the sample host writes that many random bytes into a file it
names as its extra report file (testhost.exe --package-bytes), so the package grows by
about that much. Printed per size, the medians of the runs: the package as the server
stored it and the reporter's peaks, from the crashed host's release on (when the first
report and the upload are sent) and over the whole run, each growth also as a multiple
of the package's growth over the first (smallest) size.

Measures, taken from Linux on the reporter's Wine process (found by its command line):
  private    the highest RssAnon of /proc/PID/status, sampled every millisecond or so:
             the anonymous pages it holds (heap, stacks). Wine gives the same figure as
             PrivateUsage (RssAnon + VmSwap), but keeps no peak of it.
  resident   VmHWM, the kernel's own high-water mark of the resident set (the file
             pages of the loaded modules included, about the same in every run), reset
             at the release (clear_refs), so no peak between two samples is missed
  wine       crash_run.exe's samples of GetProcessMemoryInfo's PrivateUsage, every 5 ms
             from the release on (it learns the reporter from the host's output then)

Runs against any build of the tree (BUILD_DIR), so a build of an earlier revision
can be measured with the same script; that build's testhost.exe needs the switch.
Takes the build's report port: run it while that build's tests do not.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "server"))
from server_fixture import ReportServer  # noqa: E402
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from wine_tools import WINE_RUN, key_values, win  # noqa: E402

APP = "MemBench"
UIN = 97531
# Details from our account only; any other reporter on the port is told nothing is wanted.
RULES = {"default": {"nRet": 1, "config": "<C/>"},
         "by_uin": {str(UIN): {"nRet": 0, "config": "<C/>"}}}


def status_kib(pid, names):
    """{name: KiB} of /proc/PID/status; None when the process is gone."""
    try:
        with open("/proc/%d/status" % pid, "rb") as f:
            text = f.read().decode("ascii", "replace")
    except OSError:
        return None
    out = {}
    for name in names:
        m = re.search(r"^%s:\s+(\d+) kB" % name, text, re.M)
        if m:
            out[name] = int(m.group(1))
    return out if out else None


class ReporterSampler(threading.Thread):
    """Finds the reporter's Wine process (a command line naming the build's
    BugReport.exe that was not there before) and follows its memory until it ends:
    over the whole run, and from the release of the crashed host on (the host says so
    in its output, `released_file`), when the first report and the upload are sent."""

    def __init__(self, reporter_path, released_file):
        super().__init__(daemon=True)
        self.needle = os.path.basename(reporter_path).lower().encode()
        self.folder = os.path.dirname(reporter_path).replace("/", "\\").lower().encode()
        self.released_file = released_file
        self.before = set(self._reporters())
        self.stop = threading.Event()
        self.pid = None
        self.whole = {"RssAnon": 0, "VmHWM": 0}
        self.after = {"RssAnon": 0, "VmHWM": 0}
        self.released = False

    def _reporters(self):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").lower()
            except OSError:
                continue
            if self.needle in cmd and self.folder in cmd.replace(b"/", b"\\"):
                yield int(entry)

    def _host_released(self):
        try:
            with open(self.released_file, "rb") as f:
                return b"outcome=" in f.read()
        except OSError:
            return False

    def run(self):
        while not self.stop.is_set() and self.pid is None:
            fresh = [p for p in self._reporters() if p not in self.before]
            if fresh:
                self.pid = fresh[0]
            else:
                time.sleep(0.002)
        polls = 0
        while self.pid is not None:
            if not self.released and polls % 10 == 0 and self._host_released():
                self.released = True
                # From here VmHWM is the high-water mark of the sending phase alone.
                try:
                    with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                        f.write("5")
                except OSError:
                    pass
            polls += 1
            now = status_kib(self.pid, ("RssAnon", "VmHWM"))
            if not now or "VmHWM" not in now:
                break
            for peaks in (self.whole, self.after) if self.released else (self.whole,):
                for k in peaks:
                    peaks[k] = max(peaks[k], now.get(k, 0) * 1024)
            time.sleep(0.001)


def crash_once(build, size, server, log):
    run_dir = tempfile.mkdtemp(prefix="reporter_memory_", dir=build)
    try:
        sampler = ReporterSampler(os.path.join(build, "bin", "BugReport.exe"),
                                  os.path.join(run_dir, "host_stdout.txt"))
        sampler.start()
        # Silent, no restart, plain file names.
        args = [os.path.join(build, "bin", "crash_run.exe"), win(run_dir), "-", "read-av",
                "--flags", "7", "--app-name", APP, "--uin", str(UIN), "--package-bytes", str(size)]
        got = subprocess.run([WINE_RUN] + args, capture_output=True, timeout=600,
                             env=dict(os.environ, BR_BUILD_DIR=build))
        out = key_values(got.stdout.decode(errors="replace"))
        sampler.stop.set()
        sampler.join(30)
        stored = wait_for_upload(server, 60)
        if (out.get("host_exit") != "16" or out.get("reporter_exit") != "0" or stored is None
                or not sampler.released):
            log.write("run of %d bytes failed (package stored: %s, release seen: %s): %s\n" % (
                size, stored, sampler.released, out))
            return None
        return {"package": stored,
                "send_private": sampler.after["RssAnon"], "send_resident": sampler.after["VmHWM"],
                "whole_private": sampler.whole["RssAnon"], "whole_resident": sampler.whole["VmHWM"],
                "wine_private": int(out.get("reporter_peak_private", 0))}
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)


SEEN = set()


def wait_for_upload(server, timeout):
    """Size of the package of the newest CMD4 of ours not measured before."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for m in server.messages(4):
            if m["id"] in SEEN or m["fields"].get("AppName") != APP:
                continue
            path = m["fields"].get("detail2_file")
            if path and os.path.exists(path):
                SEEN.add(m["id"])
                return os.path.getsize(path)
        time.sleep(0.1)
    return None


def forget_extra_file(build):
    subprocess.run([WINE_RUN, "reg", "delete", "HKCU\\Software\\Velmora\\bugReport\\" + APP, "/f"],
                   capture_output=True, timeout=120, env=dict(os.environ, BR_BUILD_DIR=build))


def mib(n):
    return "%.1f" % (n / 1048576.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default="5120,204800,5242880")
    a = parser.parse_args()
    build = os.path.abspath(a.build)
    sizes = [int(s) for s in a.sizes.split(",")]
    rows = []
    with ReportServer(build, rules=RULES) as server:
        try:
            for size in sizes:
                runs = [r for r in (crash_once(build, size, server, sys.stderr) for _ in range(a.runs)) if r]
                if not runs:
                    print("no run of %d bytes succeeded; server log:\n%s" % (size, server.log()))
                    return 1
                med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
                rows.append((size, len(runs), med, runs))
        finally:
            forget_extra_file(build)
    base = rows[0][2]
    print("%s: medians of %d runs, MiB; growth = over the %d-byte run, and that as a multiple"
          " of the package's growth" % (build, a.runs, rows[0][0]))
    print("%9s %4s %8s | %-28s | %-28s | %-15s | %s" % (
        "", "", "", "after the release: private", "resident (VmHWM)", "whole: priv/res",
        "wine"))
    print("%9s %4s %8s | %8s %19s | %8s %19s | %7s %7s | %s" % (
        "file", "runs", "package", "peak", "growth", "peak", "growth", "", "", "private"))
    for size, n, med, runs in rows:
        grown = med["package"] - base["package"]

        def growth(key):
            extra = med[key] - base[key]
            return "%s%s" % (mib(extra), " (x%.2f)" % (extra / grown) if grown > 0 else "")

        print("%9d %4d %8s | %8s %19s | %8s %19s | %7s %7s | %s" % (
            size, n, mib(med["package"]), mib(med["send_private"]), growth("send_private"),
            mib(med["send_resident"]), growth("send_resident"), mib(med["whole_private"]),
            mib(med["whole_resident"]), mib(med["wine_private"])))
    for size, n, med, runs in rows:
        print("  %d: %s" % (size, "; ".join(
            "%d B: %s/%s after, %s/%s whole, wine %s" % (
                r["package"], mib(r["send_private"]), mib(r["send_resident"]), mib(r["whole_private"]),
                mib(r["whole_resident"]), mib(r["wine_private"])) for r in runs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
