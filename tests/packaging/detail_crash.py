#!/usr/bin/env python3
"""Real crashes of the sample host as the main client ("Nuvo.exe"), packed by
detail_probe.exe standing in for the reporter: the detail package opens in zipfile and
`unzip -t`, holds the expected entries in order, and each ".zlg" entry shows in
zlgview.exe exactly the last records of the crashed run that its filter asks for. The
host's own routine, when the record names it, gives the package instead."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "logging"))
from zlgview_test import record  # noqa: E402  (an encoder of its own, not the C++ one)

WINE_RUN = os.path.join(REPO, "tools", "wine-run.sh")
BUILD = os.environ["BR_BUILD_DIR"]
BIN = os.path.join(BUILD, "bin")


def win(path):
    return "Z:" + path.replace("/", "\\")


def host_log_path():
    roaming = [p for p in glob.glob(os.path.join(BUILD, "wineprefix", "drive_c", "users", "*",
                                                 "AppData", "Roaming"))
               if "/Public/" not in p]
    assert roaming, "no application-data folder in the prefix"
    logs = os.path.join(roaming[0], "Velmora", "Logs")
    os.makedirs(logs, exist_ok=True)
    return os.path.join(logs, "Nuvo.zlg")


def key_values(path):
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            out[k] = v
    return out


class DetailCrash(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="detail_", dir=BUILD)
        self.app = "NuvoPkg%d" % os.getpid()
        self.host = os.path.join(self.dir, "Nuvo.exe")
        shutil.copy(os.path.join(BIN, "testhost.exe"), self.host)
        shutil.copy(os.path.join(BIN, "testhost_crash.dll"), self.dir)
        self.out = os.path.join(self.dir, "package.bin")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def crash(self, extra_args, env):
        cmd = [WINE_RUN, self.host, "dll-av", "--flags", "1", "--app-name", self.app,
               "--reporter", win(os.path.join(BIN, "detail_probe.exe"))] + extra_args
        env = dict(os.environ, BR_BUILD_DIR=BUILD, BR_PROBE_OUT=win(self.out), BR_PROBE_APP=self.app,
                   **env)
        p = subprocess.run(cmd, capture_output=True, timeout=300, env=env)
        self.assertIn(b"outcome=released", p.stdout, p.stdout + p.stderr)
        with open(self.out, "rb") as f:
            package = f.read()
        return package, key_values(self.out + ".txt")

    def view(self, data):
        path = os.path.join(self.dir, "entry.zlg")
        with open(path, "wb") as f:
            f.write(data)
        p = subprocess.run([WINE_RUN, os.path.join(BIN, "zlgview.exe"), win(path)], capture_output=True,
                           timeout=120, env=dict(os.environ, BR_BUILD_DIR=BUILD))
        self.assertEqual(0, p.returncode, p.stderr)
        return p.stdout.decode("utf-8").splitlines()

    def test_package_of_a_real_crash(self):
        # Records of an earlier run in the same log, under the same module tags.
        with open(host_log_path(), "ab") as f:
            for i in range(4):
                f.write(record("hostlog", "earlier run %d" % i, run_id=0x0BADF00D))
        install = os.path.join(self.dir, "install")
        os.makedirs(os.path.join(install, "bin"))
        for name, data in [("a.dll", b"a" * 100), ("bin/b.exe", b"b" * 2000)]:
            with open(os.path.join(install, name), "wb") as f:
                f.write(data)
        extra = os.path.join(self.dir, "\u9644\u4ef6.txt")
        with open(extra, "wb") as f:
            f.write(b"extra report file")
        filters = os.path.join(self.dir, "filters.txt")
        with open(filters, "w", encoding="utf-8", newline="\n") as f:
            f.write("hostlog\t3\tTESTHOST_CRASH.DLL\t\t\n"
                    "other\t10\tno_such.dll,testHost_Crash\t\t\n"
                    "nomatch\t5\tno_such.dll\tFFFF\t00000000\n"
                    "empty\t5\t\t\t\n")
        package, seen = self.crash(
            ["--log-lines", "hostlog:5", "--log-lines", "other:2"],
            {"BR_PROBE_FILTERS": win(filters), "BR_PROBE_INSTALL_DIR": win(install),
             "BR_PROBE_EXT_FILES": win(extra) + ";" + win(os.path.join(self.dir, "missing.txt"))})
        self.assertEqual("1", seen["manifest_started"])
        with zipfile.ZipFile(self.out) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual([self.app + "MidDump.dmp", self.app + ".txt", self.app + "FMD5.txt",
                              "hostlog.zlg", "other.zlg", "\u9644\u4ef6.txt"], z.namelist())
            self.assertEqual(b"MDMP", z.read(self.app + "MidDump.dmp")[:4])
            self.assertTrue(z.read(self.app + ".txt").startswith(b"\xef\xbb\xbf"))
            manifest = z.read(self.app + "FMD5.txt").decode("utf-8-sig")
            self.assertIn("\ta.dll\r\n", manifest)
            self.assertIn("\tb.exe\r\n", manifest)
            self.assertTrue(manifest.endswith("Total Files: 2"), manifest[-40:])
            self.assertEqual(b"extra report file", z.read("\u9644\u4ef6.txt"))
            logs = {n: z.read(n) for n in ("hostlog.zlg", "other.zlg")}
        p = subprocess.run(["unzip", "-t", self.out], capture_output=True, timeout=120)
        self.assertEqual(0, p.returncode, p.stdout.decode(errors="replace"))

        run = seen["runid"]
        for name, messages in [("hostlog.zlg", ["line %d of hostlog" % i for i in (2, 3, 4)]),
                               ("other.zlg", ["line %d of other" % i for i in (0, 1)])]:
            lines = self.view(logs[name])
            module = name[:-4]
            self.assertEqual(["run=%s %s: %s" % (run, module, m) for m in messages],
                             [l.split(" ", 4)[4] for l in lines], name)
            self.assertTrue(all("pid=%s " % seen["pid"] in l for l in lines), lines)
        # The working copy sits in the report folder, beside the dumps.
        self.assertTrue(seen["hostlog"].endswith("\\Nuvo.zlg"), seen["hostlog"])
        self.assertEqual(seen["hostlog"].rsplit("\\", 1)[0], seen["mini"].rsplit("\\", 1)[0])

    def test_host_routine_of_a_real_crash(self):
        package, seen = self.crash(["--log-routine", "DllCollectLogs"], {"BR_TEST_LOG_ROUTINE": "bytes"})
        head, _, tail = package.partition(b"\ntxt=")
        self.assertEqual(bytes(range(256)), package[-256:])
        fields = dict(l.split("=", 1) for l in head.decode("utf-8").split("\n")[1:])
        self.assertTrue(package.startswith(b"HOSTPKG\n"))
        self.assertEqual(seen["pid"], fields["pid"])
        self.assertEqual(seen["stack_bytes"], fields["stack"])
        self.assertNotEqual("0", fields["stack"])
        self.assertEqual("1", fields["empty"])
        self.assertEqual("0", fields["reserved"])
        self.assertEqual(seen["mini"], fields["dump"])
        self.assertEqual(seen["txt"].encode("utf-8") + b"\n", tail[:-256])

        # A routine that faults costs the package, not the reporter.
        package, seen = self.crash(["--log-routine", "DllCollectLogs"], {"BR_TEST_LOG_ROUTINE": "fault"})
        self.assertEqual(b"", package)


if __name__ == "__main__":
    unittest.main(verbosity=2)
