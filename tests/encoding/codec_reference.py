#!/usr/bin/env python3
"""Checks the payload encodings of the Windows build against independent
implementations: Python's base64 and urllib.parse, OpenSSL's RC4 (when this
machine's OpenSSL still offers it) and Python's UTF-8 codec.

Each check writes a batch of inputs into a folder, runs codec_tool.exe over the
folder under Wine once, and compares every output file."""
import base64
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
WINE_RUN = os.path.join(REPO, "tools", "wine-run.sh")
BUILD = os.environ.get("BR_BUILD_DIR", "")
TOOL = os.path.join(BUILD, "bin", "codec_tool.exe")
SAFE = "-_.!~*'()"


def win_path(path):
    return "Z:" + path.replace("/", "\\")


def run_tool(mode, inputs):
    """inputs: {name: bytes}; returns {name: bytes} of the outputs."""
    folder = tempfile.mkdtemp(prefix="codec_", dir=BUILD or None)
    try:
        for name, data in inputs.items():
            with open(os.path.join(folder, name + ".in"), "wb") as f:
                f.write(data)
        proc = subprocess.run([WINE_RUN, TOOL, mode, win_path(folder)], capture_output=True,
                              timeout=300)
        if proc.returncode != 0:
            raise AssertionError("codec_tool %s failed (%d): %s" % (mode, proc.returncode,
                                                                   proc.stderr.decode(errors="replace")))
        out = {}
        for name in inputs:
            with open(os.path.join(folder, name + ".out"), "rb") as f:
                out[name] = f.read()
        return out
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + key[i % len(key)] + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
    x = y = 0
    out = bytearray()
    for b in data:
        x = (x + 1) & 0xFF
        y = (y + s[x]) & 0xFF
        s[x], s[y] = s[y], s[x]
        out.append(b ^ s[(s[x] + s[y]) & 0xFF])
    return bytes(out)


def openssl_rc4(key, data):
    """None when this OpenSSL has no RC4 for that key length."""
    cipher = {5: "-rc4-40", 16: "-rc4"}[len(key)]
    for extra in ([], ["-provider", "legacy", "-provider", "default"]):
        try:
            proc = subprocess.run(["openssl", "enc", cipher, "-K", key.hex(), "-nosalt"] + extra,
                                  input=data, capture_output=True, timeout=60)
        except FileNotFoundError:
            return None
        if proc.returncode == 0:
            return proc.stdout
    return None


def cipher_key():
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        m = re.search(r"^BR_CIPHER_KEY:STRING=(.*)$", f.read(), re.M)
    return m.group(1).encode("ascii")


def random_inputs(rng, lengths, alphabet=None):
    out = {}
    for n in lengths:
        if alphabet is None:
            out["n%06d" % n] = bytes(rng.getrandbits(8) for _ in range(n))
        else:
            out["n%06d" % n] = bytes(rng.choice(alphabet) for _ in range(n))
    return out


LENGTHS = list(range(0, 130)) + [255, 256, 257, 1000, 4095, 4096, 65536, 100003]


class Base64AndUrl(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(0xB64)

    def test_encode_matches_python(self):
        inputs = random_inputs(self.rng, LENGTHS)
        got = run_tool("urlb64enc", inputs)
        for name, data in inputs.items():
            want = urllib.parse.quote(base64.b64encode(data), safe=SAFE).encode()
            self.assertEqual(got[name], want, name)

    def test_decode_inverts_python_encodings(self):
        plain = random_inputs(self.rng, LENGTHS)
        inputs, expected = {}, {}
        for name, data in plain.items():
            b64 = base64.b64encode(data)
            variants = {
                "q": urllib.parse.quote(b64, safe=SAFE).encode(),
                "raw": b64,                                  # not URL-encoded at all
                "sp": b64.replace(b"+", b" "),               # "+" turned into a space
                "nopad": urllib.parse.quote(b64.rstrip(b"="), safe=SAFE).encode(),
                "lines": base64.encodebytes(data),           # line breaks are skipped
            }
            for tag, text in variants.items():
                inputs[name + tag] = text
                expected[name + tag] = data
        got = run_tool("urlb64dec", inputs)
        for name in inputs:
            self.assertEqual(got[name], expected[name], name)

    def test_url_encoding_matches_python_on_any_bytes(self):
        inputs = random_inputs(self.rng, LENGTHS)
        got = run_tool("urlenc", inputs)
        for name, data in inputs.items():
            self.assertEqual(got[name], urllib.parse.quote(data, safe=SAFE).encode(), name)
        back = run_tool("urldec", {name: got[name] for name in inputs})
        for name, data in inputs.items():
            self.assertEqual(back[name], urllib.parse.unquote_to_bytes(got[name]), name)
            self.assertEqual(back[name], data, name)


class Cipher(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(0xC4)

    def test_rc4_matches_openssl(self):
        if openssl_rc4(b"\x01\x02\x03\x04\x05", b"x") is None:
            self.skipTest("this machine's OpenSSL offers no RC4 (not even with the legacy provider)")
        inputs, expected = {}, {}
        for keylen in (5, 16):
            for n in (0, 1, 17, 256, 1000, 5000):
                key = bytes(self.rng.getrandbits(8) for _ in range(keylen))
                data = bytes(self.rng.getrandbits(8) for _ in range(n))
                want = openssl_rc4(key, data)
                self.assertEqual(rc4(key, data), want, "reference RC4 disagrees with OpenSSL")
                # One key per run of the tool: group by key in the file name.
                inputs.setdefault(key, {})["n%05d" % n] = data
                expected.setdefault(key, {})["n%05d" % n] = want
        for key, batch in inputs.items():
            got = run_tool("rc4:" + key.hex(), batch)
            for name in batch:
                self.assertEqual(got[name], expected[key][name], (key.hex(), name))

    def test_payload_cipher_with_the_deployment_key(self):
        key = cipher_key()
        self.assertEqual(len(key), 37)
        plain = random_inputs(self.rng, [0, 1, 2, 3, 36, 37, 38, 500, 65536],
                              alphabet=list(range(1, 256)))
        plain["msg"] = b"Version=1&AppName=host&Cmd=3"
        got = run_tool("encrypt", plain)
        for name, data in plain.items():
            want = urllib.parse.quote(base64.b64encode(rc4(key, data)), safe=SAFE).encode()
            self.assertEqual(got[name], want, name)
        # Decryption of what a server following the same recipe sends, a NUL inside
        # the plain text cutting it short.
        replies = {name: urllib.parse.quote(base64.b64encode(rc4(key, data)), safe=SAFE).encode()
                   for name, data in plain.items()}
        replies["cut_at_zero"] = urllib.parse.quote(base64.b64encode(rc4(key, b"ok\0rest")), safe=SAFE).encode()
        back = run_tool("decrypt", replies)
        for name, data in plain.items():
            self.assertEqual(back[name], data, name)
        self.assertEqual(back["cut_at_zero"], b"ok")


def utf8_with_limit(units, limit):
    """Python model of the encoder: code points of the UTF-16 text (lone surrogates
    kept), cut before the first one that would pass the limit."""
    text = units.decode("utf-16-le", "surrogatepass")
    out = b""
    for ch in text:
        b = ch.encode("utf-8", "surrogatepass")
        if len(out) + len(b) > limit:
            break
        out += b
    return out


class WideToUtf8(unittest.TestCase):
    def test_matches_python_including_lone_surrogates_and_limits(self):
        rng = random.Random(0x16)
        pools = [(0x1, 0x7F), (0x80, 0x7FF), (0x800, 0xD7FF), (0xD800, 0xDBFF), (0xDC00, 0xDFFF),
                 (0xE000, 0xFFFF)]
        texts = {}
        for i in range(300):
            units = []
            for _ in range(rng.randrange(0, 40)):
                lo, hi = rng.choice(pools)
                units.append(rng.randint(lo, hi))
            texts["t%03d" % i] = b"".join(u.to_bytes(2, "little") for u in units)
        got = run_tool("w2u", texts)
        for name, units in texts.items():
            self.assertEqual(got[name], utf8_with_limit(units, 1 << 31), name)
        for limit in (0, 1, 2, 3, 4, 5, 7, 11):
            got = run_tool("w2u:%d" % limit, texts)
            for name, units in texts.items():
                self.assertEqual(got[name], utf8_with_limit(units, limit), (limit, name))


if __name__ == "__main__":
    if not BUILD or not os.path.exists(TOOL):
        print("BR_BUILD_DIR must name a build with bin/codec_tool.exe", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
