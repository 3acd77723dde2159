#!/usr/bin/env python3
"""Silent crashes of testhost.exe under Wine reported to the reference report server on
the build's report port: what the server stores, what its answer brings about (the
detail upload, the full-dump request and the full dump of the next such crash), the
restart of the host, and runs that end within their limits when the server is down,
resets, hangs, trickles or answers garbage."""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ["BR_BUILD_DIR"]
BIN = os.path.join(BUILD, "bin")
sys.path.insert(0, os.path.join(REPO, "server"))
from server_fixture import ReportServer  # noqa: E402
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import reporter_log  # noqa: E402
from wine_tools import key_values, win  # noqa: E402,F401
import wine_tools  # noqa: E402
WINE_RUN = wine_tools.WINE_RUN

RUN_ID = "%x" % (int(time.time() * 1000) & 0xFFFFFFF)
VICTIM = os.path.join(BIN, "process_control_victim.exe")
CRASH_DIRS = []


def wine(*args, timeout=240):
    return wine_tools.wine(BUILD, *args, timeout=timeout)


def probe():
    got = wine(os.path.join(BIN, "os_version_probe.exe"))
    assert got.returncode == 0, got
    return key_values(got.stdout.decode())


class Crash:
    """One silent crash of testhost.exe, run by crash_run.exe in a temp folder of its own."""

    def __init__(self, name, app, mode="dll-av", flags=6, uin=None, as_client=False, reporter=None):
        uin = OUR_UIN if uin is None else uin
        self.dir = tempfile.mkdtemp(prefix="silent_%s_" % name, dir=BUILD)
        CRASH_DIRS.append(self.dir)
        host = "-"
        extra = []
        if as_client:
            # The host logs are collected for the chat client only: run a copy of the
            # sample host under the client's executable name.
            host = os.path.join(self.dir, "Nuvo.exe")
            shutil.copy(os.path.join(BIN, "testhost.exe"), host)
            shutil.copy(os.path.join(BIN, "testhost_crash.dll"), self.dir)
            host = win(host)
            extra = ["--reporter", win(reporter or os.path.join(BIN, "BugReport.exe"))]
        elif reporter:
            extra = ["--reporter", win(reporter)]
        self.app = app
        self.marker = os.path.join(self.dir, "restarted.txt")
        self.expect_file = os.path.join(self.dir, "expect.txt")
        restart = '"%s" marker "%s"' % (win(VICTIM), win(self.marker))
        args = [os.path.join(BIN, "crash_run.exe"), win(self.dir), host, mode, "--flags", str(flags),
                "--app-name", app, "--uin", str(uin), "--ext", "7:8:ext three",
                "--restart-path", win(VICTIM), "--restart-cmdline", restart,
                "--expect", win(self.expect_file)] + extra
        started = time.monotonic()
        got = wine(*args)
        self.wall_s = time.monotonic() - started
        reporter_log.note(got.stdout.decode(errors="replace"))
        self.out = key_values(got.stdout.decode(errors="replace"))
        self.report_dir = os.path.join(self.dir, "Velmora")

    def restarted(self, wait_s=60):
        deadline = time.monotonic() + wait_s
        while time.monotonic() < deadline:
            if os.path.exists(self.marker):
                return True
            time.sleep(0.1)
        return os.path.exists(self.marker)

    def files(self, suffix):
        if not os.path.isdir(self.report_dir):
            return []
        return sorted(os.path.join(self.report_dir, f) for f in os.listdir(self.report_dir)
                      if f.endswith(suffix))

    def expect(self):
        with open(self.expect_file) as f:
            return {k: int(v, 16) for k, v in key_values(f.read()).items()
                    if re.fullmatch(r"[0-9A-F]{8}", v)}




def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def registry_value(app, name):
    got = wine("reg", "query", "HKCU\\Software\\Velmora\\bugReport\\" + app, "/v", name)
    m = re.search(r"%s\s+REG_\w+\s+(\S+)" % name, got.stdout.decode(errors="replace"))
    return m.group(1) if m else None


def of_app(messages, app):
    return [m for m in messages if m["fields"].get("AppName") == app]


def wait_for_app(server, cmd, app, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        got = of_app(server.messages(cmd), app)
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


# Other tests' reporters may report to the server while it runs (only the tests that
# start it hold the port's lock), so the server asks for details, logs and full dumps
# only from our account, and answers everybody else that nothing is wanted.
OUR_UIN = 98765
QUIET_ANSWER = {"nRet": 1, "config": "<C/>"}


def rules_for_us(answer):
    return {"default": QUIET_ANSWER, "by_uin": {str(OUR_UIN): answer}}


FILTERED_CONFIG = ("<C><LC><F><FN>testhost</FN><CT>50</CT><DLL>testhost</DLL></F></LC>"
                   "<FDUMP><FLAG>2</FLAG><REGFLAG>1</REGFLAG></FDUMP></C>")


class SilentReport(reporter_log.PrintsReporterLog):
    @classmethod
    def setUpClass(cls):
        cls.machine = probe()

    @classmethod
    def tearDownClass(cls):
        if not os.environ.get("BR_KEEP_SERVER_DATA"):
            for d in CRASH_DIRS:
                shutil.rmtree(d, ignore_errors=True)

    def test_first_report_details_and_full_dump_of_the_next_crash(self):
        app = "SilentHost" + RUN_ID
        rules = rules_for_us({"nRet": 0, "config": FILTERED_CONFIG})
        with ReportServer(BUILD, rules=rules) as server:
            crash = Crash("first", app, as_client=True)
            self.assertEqual(crash.out.get("host_exit"), "16", crash.out)
            self.assertEqual(crash.out.get("reporter_exit"), "0", crash.out)
            cmd3 = wait_for_app(server, 3, app)
            self.assertEqual(len(cmd3), 1, server.log())
            f = cmd3[0]["fields"]
            e = crash.expect()
            self.assertEqual(f["Cmd"], "3")
            self.assertEqual(f["Version"], "3")
            self.assertEqual(f["ToolVer"], "4.0")
            self.assertEqual(f["AppVer"], str(1 * 1000000 + 2 * 10000 + 3))
            self.assertEqual(f["UIN"], str(OUR_UIN))
            self.assertEqual(f["UserAction"], "0")
            # The faulting instruction lies in the DLL's first function of the chain.
            err_add = int(f["ErrAdd"])
            self.assertTrue(e["frame0"] <= err_add < e["frame1"], (hex(err_add), e))
            self.assertEqual(f["ModuleName"].lower(), "testhost_crash.dll")
            self.assertEqual(f["ModBaseAddr"], str(err_add - e["dll_base"]))
            for k in ("OSID", "OSMajVer", "OSMinVer", "OSBuildNo", "MID"):
                self.assertEqual(f[k], self.machine[k], k)
            self.assertEqual((f["Ext1"], f["Ext2"], f["Ext3"]), ("7", "8", "ext three"))
            self.assertNotIn("Contact", f)  # no internet-cafe software here
            self.assertNotIn("HostName", f)  # not in internal mode
            texts = crash.files(".txt")
            self.assertEqual(len(texts), 1, os.listdir(crash.report_dir))
            report = read_bytes(texts[0])
            self.assertTrue(report.startswith(b"\xef\xbb\xbf"))
            self.assertIn(f["crash_hash"].encode(), report)

            cmd4 = wait_for_app(server, 4, app)
            self.assertEqual(len(cmd4), 1, server.log())
            d = cmd4[0]["fields"]
            self.assertEqual(d["Cmd"], "4")
            for k in ("MID", "ErrAdd", "ModuleName", "ModBaseAddr", "CrashInfo", "UIN"):
                self.assertEqual(d[k], f[k], k)
            for k in ("Contact", "Ext1", "Ext2", "Ext3", "UserDescription", "Account"):
                self.assertNotIn(k, d)
            self.assertEqual(read_bytes(d["detail1_file"]), report[3:])
            with zipfile.ZipFile(d["detail2_file"]) as package:
                self.assertIsNone(package.testzip())
                names = package.namelist()
            self.assertTrue(any(n.lower().endswith(".dmp") for n in names), names)
            self.assertIn("testhost.zlg", names)
            print("crash -> stored CMD3: %.0f ms, -> stored CMD4: %.0f ms; reporter peak "
                  "working set %s, private %s bytes; package %d bytes" % (
                      (cmd3[0]["received"] - float(crash.out["crash_time"])) * 1000,
                      (cmd4[0]["received"] - float(crash.out["crash_time"])) * 1000,
                      crash.out["reporter_peak_working_set"], crash.out["reporter_peak_private"],
                      os.path.getsize(d["detail2_file"])))

            self.assertTrue(crash.restarted())
            self.assertEqual(registry_value(app, "FullDump"), "0x1")
            self.assertEqual(registry_value(app, "HASH"), f["crash_hash"])

            # The same crash again: now with a full dump. The host was restarted by the
            # reporter moments ago, so this time it is not restarted (crash-loop guard).
            again = Crash("again", app, as_client=True)
            self.assertEqual(again.out.get("reporter_exit"), "0", again.out)
            self.assertEqual(len(again.files("FullDump.dmp")), 1, os.listdir(again.report_dir))
            cmd3 = wait_for_app(server, 3, app)
            self.assertEqual(len(cmd3), 2)
            self.assertEqual(cmd3[1]["fields"]["crash_hash"], f["crash_hash"])
            cmd4 = wait_for_app(server, 4, app)
            self.assertEqual(len(cmd4), 2)
            # The full dump's file title leads the description.
            self.assertRegex(cmd4[1]["fields"].get("UserDescription", ""), r"^\[.*FullDump\]$")
            self.assertFalse(again.restarted(wait_s=3))

    def test_server_faults_end_in_time_and_restart_the_host(self):
        for mode, limit_s in (("refuse", 15), ("reset", 15), ("garbage", 15), ("hang", 25),
                              ("trickle", 25)):
            with self.subTest(mode=mode):
                app = "Fault%s%s" % (mode.capitalize(), RUN_ID)
                rules = rules_for_us({"nRet": 0, "config": FILTERED_CONFIG})
                with ReportServer(BUILD, rules=rules, mode=mode) as server:
                    crash = Crash(mode, app)
                    self.assertEqual(crash.out.get("host_exit"), "16", crash.out)
                    self.assertEqual(crash.out.get("reporter_exit"), "0", crash.out)
                    self.assertEqual(crash.out.get("reporter_timed_out"), "0", crash.out)
                    ms = int(crash.out["reporter_ms"])
                    print("%s: reporter ended %d ms after the crash, host released after %s ms" % (
                        mode, ms, crash.out["host_ms"]))
                    self.assertLess(ms, limit_s * 1000)
                    self.assertTrue(crash.restarted())
                    self.assertEqual(of_app(server.messages(4), app), [])
                    self.assertIsNone(registry_value(app, "FullDump"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
