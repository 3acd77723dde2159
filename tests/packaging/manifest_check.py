#!/usr/bin/env python3
"""File manifests of folder trees arranged here, written by manifest_tool.exe under
Wine and read back line by line by a reader of our own: digests against hashlib,
sizes, local last-write times, the folder order, the excluded folder names and the
closing lines."""
import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
WINE_RUN = os.path.join(REPO, "tools", "wine-run.sh")
BUILD = os.environ["BR_BUILD_DIR"]
TOOL = os.path.join(BUILD, "bin", "manifest_tool.exe")
CLOSING = "\r\n" + "-" * 40 + "\r\n"
LINE = re.compile(r"^\[(\d{4})-(\d\d)-(\d\d) (\d\d)-(\d\d)-(\d\d)\] \[([0-9A-F]{32})\] "
                  r"\[(\d+)\]\t(.+)$")
EMPTY_MD5 = hashlib.md5(b"").hexdigest().upper()


def win(path):
    return "Z:" + path.replace("/", "\\")


def parse(data, new_file=True):
    """[(folder, [(name, md5, size, (y, m, d, H, M, S))])], total."""
    if new_file:
        assert data.startswith(b"\xef\xbb\xbf"), data[:8]
        data = data[3:]
    text = data.decode("utf-8")
    at = text.rfind(CLOSING)
    assert at >= 0, text[-80:]
    tail = text[at + len(CLOSING):]
    m = re.fullmatch(r"Total Files: (\d+)", tail)
    assert m, repr(tail)
    # Every header and file line ends with its line end, so one empty part trails.
    parts = text[:at].split("\r\n")
    assert parts[-1] == "", parts[-1:]
    parts.pop()
    folders = []
    i = 0
    while i < len(parts):
        assert parts[i] == "" and parts[i + 2] == "", parts[i:i + 3]
        files = []
        folders.append((parts[i + 1], files))
        i += 3
        while i < len(parts) and parts[i] != "":
            f = LINE.match(parts[i])
            assert f, repr(parts[i])
            g = f.groups()
            files.append((g[8], g[6], int(g[7]), tuple(int(x) for x in g[:6])))
            i += 1
    return folders, int(m.group(1))


class Manifest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="manifest_", dir=BUILD)
        self.app = "manifest%d" % os.getpid()
        self.stamp = 1700000000

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def put(self, rel, data):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.stamp += 3601
        os.utime(path, (self.stamp, self.stamp))
        return path

    def run_tool(self, manifest, *args):
        p = subprocess.run([WINE_RUN, TOOL, self.app, win(manifest)] + list(args),
                           capture_output=True, timeout=300,
                           env=dict(os.environ, BR_BUILD_DIR=BUILD))
        self.assertEqual(0, p.returncode, p.stderr)
        return p.stdout.decode().strip()

    def expected_line(self, path):
        with open(path, "rb") as f:
            data = f.read()
        t = time.localtime(os.stat(path).st_mtime)  # the tests run with TZ=UTC, as Wine does
        return (os.path.basename(path), hashlib.md5(data).hexdigest().upper(), len(data),
                (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec))

    def assert_depth_first(self, folders):
        stack = [folders[0]]
        for f in folders[1:]:
            while stack and not f.startswith(stack[-1] + "\\"):
                stack.pop()
            self.assertTrue(stack, "%s listed outside its parent" % f)
            self.assertNotIn("\\", f[len(stack[-1]) + 1:], "%s listed before its parent" % f)
            stack.append(f)

    def test_tree(self):
        rng = random.Random(7)
        root = os.path.join(self.dir, "root")
        paths = [
            self.put("root/a.txt", b"hello\r\n"),
            self.put("root/b.bin", bytes(rng.randrange(256) for _ in range(10000))),
            self.put("root/\u65e5\u5fd7.log", "中文内容".encode("utf-8")),
            self.put("root/empty.dat", b""),
            self.put("root/cache", b"a file named like an excluded folder stays"),
            self.put("root/sub1/x.txt", b"x" * 4097),
            self.put("root/sub1/deep/d1/d2/d3/d4/d5/d6/deep.txt", b"deep"),
            self.put("root/sub2/y.txt", b"y"),
            self.put("root/sub2/\u4e2d\u6587\u76ee\u5f55/f.txt", b"f"),
        ]
        excluded = [self.put("root/sub1/Cache/c.txt", b"c"), self.put("root/sub2/CACHE/z.txt", b"z"),
                    self.put("root/Nothing/n.txt", b"n")]
        os.makedirs(os.path.join(root, "emptydir"))
        locked = self.put("root/sub2/locked.bin", b"held open elsewhere")
        manifest = os.path.join(self.dir, "FMD5.txt")
        # Two trailing backslashes, a bare drive, a folder that does not exist.
        out = self.run_tool(manifest, "--install", win(root) + "\\\\;C:;" + win(self.dir) + "\\missing",
                            "--exclude", "CACHE;nothing", "--lock", win(locked))
        self.assertEqual("result=1", out)
        with open(manifest, "rb") as f:
            folders, total = parse(f.read())
        names = [f for f, _ in folders]
        self.assertEqual(win(root), names[0])
        self.assert_depth_first(names)
        want = {}
        for p in paths:
            want.setdefault(win(os.path.dirname(p)), []).append(self.expected_line(p))
        locked_line = self.expected_line(locked)
        want[win(os.path.dirname(locked))].append((locked_line[0], EMPTY_MD5, 0, locked_line[3]))
        for d in ["root/sub1/deep", "root/sub1/deep/d1", "root/sub1/deep/d1/d2", "root/sub1/deep/d1/d2/d3",
                  "root/sub1/deep/d1/d2/d3/d4", "root/sub1/deep/d1/d2/d3/d4/d5", "root/emptydir"]:
            want.setdefault(win(os.path.join(self.dir, d)), [])
        self.assertEqual(sorted(want), sorted(names))
        for folder, files in folders:
            self.assertEqual(sorted(want[folder]), sorted(files), folder)
        self.assertEqual(len(paths) + 1, total)
        for p in excluded:
            self.assertNotIn(win(os.path.dirname(p)), names)

    def test_stop_request_mid_walk(self):
        for i in range(4):
            self.put("tree/top%d.txt" % i, b"%d" % i)
            self.put("tree/sub/s%d.txt" % i, b"s%d" % i)
        manifest = os.path.join(self.dir, "FMD5.txt")
        self.assertEqual("result=1", self.run_tool(manifest, "--install", win(os.path.join(self.dir, "tree")),
                                                   "--stop-after", "3"))
        with open(manifest, "rb") as f:
            folders, total = parse(f.read())
        self.assertEqual(3, total)
        self.assertEqual([win(os.path.join(self.dir, "tree"))], [f for f, _ in folders])
        self.assertEqual(3, len(folders[0][1]))

    def test_empty_folder_and_append(self):
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        manifest = os.path.join(self.dir, "FMD5.txt")
        self.assertEqual("result=1", self.run_tool(manifest, "--install", win(empty)))
        with open(manifest, "rb") as f:
            first = f.read()
        self.assertEqual(b"\xef\xbb\xbf\r\n" + win(empty).encode() + b"\r\n\r\n" + CLOSING.encode() +
                         b"Total Files: 0", first)
        # A second manifest of the same name continues the first, without a second mark.
        self.assertEqual("result=1", self.run_tool(manifest, "--install", win(empty)))
        with open(manifest, "rb") as f:
            self.assertEqual(first + first[3:], f.read())

    def test_without_install_dirs_nothing_is_written(self):
        manifest = os.path.join(self.dir, "FMD5.txt")
        self.assertEqual("result=0", self.run_tool(manifest))
        self.assertEqual("result=0", self.run_tool(manifest, "--install", ""))
        self.assertFalse(os.path.exists(manifest))


if __name__ == "__main__":
    unittest.main(verbosity=2)
