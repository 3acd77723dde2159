#!/usr/bin/env python3
"""zlgview.exe against .zlg files written here by an encoder of our own, independent
of the C++ record code (only the scramble table is taken from its header)."""
import datetime
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ["BR_BUILD_DIR"]
WINE_RUN = os.path.join(REPO, "tools", "wine-run.sh")
ZLGVIEW = os.path.join(BUILD, "bin", "zlgview.exe")


def scramble_table():
    text = open(os.path.join(REPO, "src", "logging", "log_record.h"), encoding="utf-8").read()
    body = re.search(r"kLogScrambleTable\[64\]\s*=\s*\{([^}]*)\}", text).group(1)
    values = [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]+", body)]
    assert len(values) == 64
    return values


TABLE = scramble_table()


def units(text):
    data = text.encode("utf-16-le")
    return list(struct.unpack("<%dH" % (len(data) // 2), data))


def scrambled(text):
    u = units(text) + [0]
    return b"".join(struct.pack("<H", v ^ TABLE[i % 64]) for i, v in enumerate(u))


def record(module, message, *, pid=100, tid=200, when=0, run_id=0xABCDEF01, extra=b""):
    func = b"".join(struct.pack("<H", v) for v in units("func") + [0])
    mod = scrambled(module)
    msg = scrambled(message)
    off_func = 168
    off_mod = off_func + len(func)
    off_msg = off_mod + len(mod)
    off_extra = off_msg + len(msg)
    body = func + mod + msg + extra
    size = 168 + ((len(body) + 3) & ~3)
    header = struct.pack("<8Iq8sII4H", size, 2, 0, pid, tid, 1234, len(extra), 0, when,
                         b"\0" * 8, run_id, 1000, off_func, off_mod, off_msg, off_extra)
    header += "0x400000".encode("utf-16-le").ljust(40, b"\0")
    header += "file".encode("utf-16-le").ljust(64, b"\0")
    assert len(header) == 168
    return (header + body).ljust(size, b"\0")


def utc(seconds):
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    return t.strftime("%Y-%m-%d %H:%M:%S") + "Z"


def run_view(data):
    with tempfile.NamedTemporaryFile(suffix=".zlg", delete=False) as f:
        f.write(data)
        path = f.name
    try:
        p = subprocess.run([WINE_RUN, ZLGVIEW, "Z:" + path.replace("/", "\\")],
                           capture_output=True, timeout=120,
                           env=dict(os.environ, BR_BUILD_DIR=BUILD))
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8", "replace")
    finally:
        os.unlink(path)


class ZlgView(unittest.TestCase):
    CASES = [
        # (module, message, time, expected text after "module: ")
        ("bugreport", "PaseCmdLine: parameter is null.", 0, "PaseCmdLine: parameter is null."),
        ("bugreport", "创建报告目录失败, err=5", 1700000000, "创建报告目录失败, err=5"),
        ("m" * 70, "x" * 130, -1, "x" * 130),
        ("bugreport", "two\nlines\r\tand\x01", 253402300799, "two\\nlines\\r\tand\\x01"),
        ("bugreport", "pair \U0001F600 end", 951782400, "pair \U0001F600 end"),
        ("bugreport", "", 86399, ""),
    ]

    def test_each_record_is_one_line(self):
        data = b"".join(record(m, msg, pid=10 + i, tid=20 + i, when=t, run_id=0x1000 + i,
                               extra=b"\x07" * i)
                        for i, (m, msg, t, _) in enumerate(self.CASES))
        code, out, err = run_view(data)
        self.assertEqual(0, code, err)
        lines = out.split("\n")
        self.assertEqual("", lines.pop())
        self.assertEqual(len(self.CASES), len(lines))
        for i, ((module, _, when, shown), line) in enumerate(zip(self.CASES, lines)):
            want = "%s pid=%d tid=%d run=%08X %s: %s" % (utc(when), 10 + i, 20 + i, 0x1000 + i,
                                                          module, shown)
            self.assertEqual(want, line.rstrip("\r"))

    def test_broken_tails_are_reported(self):
        good = record("bugreport", "first") + record("bugreport", "second")
        tails = {
            "partial size": b"\x10\x00",
            "size too small": struct.pack("<I", 100) + b"\0" * 200,
            "size too large": struct.pack("<I", 70000) + b"\0" * 200,
            "cut record": record("bugreport", "third")[:-6],
            "bad offsets": record("bugreport", "third")[:58] + b"\xff\xff" +
                           record("bugreport", "third")[60:],
        }
        for name, tail in tails.items():
            with self.subTest(name):
                code, out, err = run_view(good + tail)
                self.assertEqual(1, code)
                self.assertEqual(["first", "second"],
                                 [l.split(": ", 1)[1] for l in out.splitlines()])
                self.assertIn("broken tail at offset %d" % len(good), err)

    def test_missing_file(self):
        p = subprocess.run([WINE_RUN, ZLGVIEW, "Z:\\no\\such\\file.zlg"], capture_output=True,
                           timeout=120, env=dict(os.environ, BR_BUILD_DIR=BUILD))
        self.assertEqual(2, p.returncode)
        self.assertIn(b"cannot open", p.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
