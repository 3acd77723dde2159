#!/usr/bin/env python3
"""Archives made by ZipWriter (through zip_tool.exe under Wine) checked by
independent readers: Python's zipfile (testzip, contents, header fields) and
`unzip -t`."""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
WINE_RUN = os.path.join(REPO, "tools", "wine-run.sh")
BUILD = os.environ.get("BR_BUILD_DIR", "")
TOOL = os.path.join(BUILD, "bin", "zip_tool.exe")
LIMIT = 5242880


def win_path(path):
    return "Z:" + path.replace("/", "\\")


def dump_like(n, seed):
    """Mostly zero runs with small values between, like a minidump."""
    rng = random.Random(seed)
    block = bytearray(4096)
    for i in range(0, 4096, 64):
        for k in range(40, 64):
            block[i + k] = rng.randrange(16)
    reps = n // 4096 + 1
    return bytes(block * reps)[:n]


class ZipArchives(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zip_", dir=BUILD or None)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return win_path(path)

    def build(self, lines, internal=False):
        manifest = os.path.join(self.dir, "manifest.txt")
        with open(manifest, "w", encoding="utf-8", newline="\n") as f:
            for kind, what, name in lines:
                f.write("%s\t%s\t%s\n" % (kind, what, name))
        out = os.path.join(self.dir, "out.zip")
        cmd = [WINE_RUN, TOOL] + (["--internal"] if internal else []) + [win_path(manifest), win_path(out)]
        proc = subprocess.run(cmd, capture_output=True, timeout=300)
        with open(out + ".results") as f:
            results = [line == "1" for line in f.read().split()]
        return proc.returncode, out, results

    def check_readers(self, path):
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
        proc = subprocess.run(["unzip", "-t", path], capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace"))

    def test_mixed_archive_opens_in_both_readers(self):
        small = dump_like(70000, 1)
        code, out, results = self.build([
            ("file", self.file("report.txt", b"crash report\r\n" * 100), "report.txt"),
            ("file", self.file("mid.dmp", small), "dumps\\mid.dmp"),
            ("text", "", "empty.txt"),
            ("text", "", "folder\\"),
            ("text", "日志内容", "日志\\host.zlg"),
        ])
        self.assertEqual(code, 0)
        self.assertEqual(results, [True] * 5)
        self.check_readers(out)
        with zipfile.ZipFile(out) as z:
            names = z.namelist()
            self.assertEqual(names, ["report.txt", "dumps/mid.dmp", "empty.txt", "folder/",
                                     "日志/host.zlg"])
            self.assertEqual(z.read("dumps/mid.dmp"), small)
            info = {i.filename: i for i in z.infolist()}
            self.assertEqual(info["empty.txt"].compress_type, zipfile.ZIP_STORED)
            self.assertEqual(info["empty.txt"].CRC, 0)
            self.assertEqual(info["dumps/mid.dmp"].compress_type, zipfile.ZIP_DEFLATED)
            self.assertTrue(info["folder/"].is_dir())
            self.assertEqual(info["folder/"].external_attr, 0x10)
            self.assertEqual(info["report.txt"].date_time, (1980, 1, 1, 0, 0, 0))
            # Only the name that is not plain ASCII says it is UTF-8 (bit 11).
            self.assertEqual([i.flag_bits & 0x800 for i in z.infolist()], [0, 0, 0, 0, 0x800])
            # zipfile refuses an entry whose local header name differs from the
            # central one, so reading every entry checks the local names too.
            for name in names:
                z.read(name)

    def test_size_limit_and_internal_mode(self):
        at = self.file("at.dmp", dump_like(LIMIT, 2))
        over = self.file("over.dmp", dump_like(LIMIT + 1, 3))
        empty = self.file("empty.log", b"")
        lines = [("file", at, "at.dmp"), ("file", over, "over.dmp"), ("file", empty, "empty.log"),
                 ("file", win_path(os.path.join(self.dir, "missing.txt")), "missing.txt")]
        code, out, results = self.build(lines)
        self.assertEqual(code, 0)
        self.assertEqual(results, [True, False, True, False])
        self.check_readers(out)
        with zipfile.ZipFile(out) as z:
            self.assertEqual(z.namelist(), ["at.dmp"])  # the empty file is not added
            self.assertEqual(z.getinfo("at.dmp").file_size, LIMIT)
            self.assertEqual(z.read("at.dmp"), dump_like(LIMIT, 2))

        code, out, results = self.build(lines, internal=True)
        self.assertEqual(results, [True, True, True, False])
        self.check_readers(out)
        with zipfile.ZipFile(out) as z:
            self.assertEqual(z.namelist(), ["at.dmp", "over.dmp"])
            self.assertEqual(z.read("over.dmp"), dump_like(LIMIT + 1, 3))

    def test_one_entry_length_formula(self):
        data = dump_like(123457, 4)
        code, out, _ = self.build([("file", self.file("a.dmp", data), "x\\a.dmp")])
        self.assertEqual(code, 0)
        with open(out, "rb") as f:
            raw = f.read()
        n = len("x/a.dmp")
        c = struct.unpack_from("<I", raw, 18)[0]
        self.assertEqual(len(raw), 30 + n + c + 46 + n + 22)
        self.check_readers(out)

    def test_only_refused_entries_give_no_archive(self):
        code, out, results = self.build([("file", self.file("e.txt", b""), "e.txt")])
        self.assertEqual(results, [True])
        self.assertEqual(code, 5)  # FinishArchive answered false: nothing to send
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    if not BUILD or not os.path.exists(TOOL):
        print("BR_BUILD_DIR must name a build with bin/zip_tool.exe", file=sys.stderr)
        sys.exit(1)
    if shutil.which("unzip") is None:
        print("unzip is not installed", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
