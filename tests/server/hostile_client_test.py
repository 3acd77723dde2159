#!/usr/bin/python3
"""What a hostile or broken client can send: each gets its 4xx (never a dropped
connection or a traceback), nothing of it reaches the server's files or log raw, and
the server goes on serving."""
import base64
import bz2
import io
import os
import re
import socket
import tempfile
import unittest
import zipfile

from server_support import BUILD, main, server_fixture as fx, codec


def raw_exchange(port, data, timeout=20):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def status_of(answer):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
    return int(m.group(1)) if m else None


def post_head(length_text, extra=""):
    return ("POST /cgi-bin/bugreport HTTP/1.1\r\nHost: x\r\nContent-Length: %s\r\n%s\r\n"
            % (length_text, extra)).encode("latin-1")


def bzip2_bomb(size):
    """A ZIP whose one bzip2 entry unpacks to `size` zero bytes."""
    comp = bz2.BZ2Compressor(9)
    zero = bytes(1 << 24)
    packed = b"".join(comp.compress(zero) for _ in range(size // len(zero))) + comp.flush()
    return _zip_with_raw_entry("MidDump.dmp", zipfile.ZIP_BZIP2, packed, zipfile.crc32(bytes(size)), size)


def _zip_with_raw_entry(name, method, packed, crc, size):
    import struct
    n = name.encode("ascii")
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 46, 0, method, 0, 0x21, crc, len(packed), size, len(n), 0) + n
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 46, 46, 0, method, 0, 0x21, crc, len(packed), size,
                          len(n), 0, 0, 0, 0, 0, 0) + n
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(packed), 0)
    return local + packed + central + end


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = fx.ReportServer(BUILD, port=0).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)

    def tearDown(self):
        self.assertNotIn("Traceback", self.srv.log())

    def test_no_file_of_the_machine_through_a_message(self):
        srv = self.srv
        secret = tempfile.NamedTemporaryFile(dir=BUILD, delete=False)
        secret.write(b"the server's own secret")
        secret.close()
        self.addCleanup(os.unlink, secret.name)
        fields = fx.cmd5_fields(detail1_file=secret.name, detail2_file=secret.name, MID="31")
        self.assertEqual(srv.send(fields, "/cgi-bin/bugrptex")[0], 200)
        stored = srv.wait_for(5)[-1]
        self.assertEqual(stored["files"], {})
        self.assertNotIn(secret.name, repr(stored["fields"]))
        for name in ("detail1.txt", "detail2.zip", "entry/0"):
            status, body = srv.get("/files/%d/%s" % (stored["id"], name))
            self.assertEqual(status, 404, name)
            self.assertNotIn(b"secret", body)
        self.assertIn("left out unknown fields of a CMD5", srv.log())

    def test_package_bombs_are_refused(self):
        srv = self.srv
        bomb = bzip2_bomb(1 << 28)
        self.assertLess(len(bomb), 4096)
        status, _ = srv.send(fx.cmd4_fields(detail2=bomb, MID="32"))
        self.assertEqual(status, 400)
        self.assertIn("uses compression method 12", srv.log())
        self.assertEqual([m for m in srv.messages(4) if m["fields"]["MID"] == "32"], [])

    def test_malformed_numbers_and_ids_get_an_answer(self):
        srv = self.srv
        good = srv.body(fx.cmd3_fields(MID="33"))
        cases = [
            # name, raw request, status
            ("Content-Length of non-ASCII digits", post_head("\xb2\xb3") + b"Key=1", 400),
            ("Content-Length of 5000 digits", post_head("1" * 5000) + b"Key=1", 400),
            ("Content-Length of 11 digits", post_head("9" * 11), 400),
            ("two different Content-Length", post_head(str(len(good)), "Content-Length: 5\r\n") + good, 400),
            ("two equal Content-Length", post_head(str(len(good)), "Content-Length: %d\r\n" % len(good)) + good, 400),
            ("Transfer-Encoding", post_head(str(len(good)), "Transfer-Encoding: chunked\r\n") + good, 501),
            ("non-ASCII download path", b"GET /files/\xb3/detail1.txt HTTP/1.1\r\n\r\n", 400),
            ("escaped non-ASCII download path", b"GET /files/%B3%B2/detail1.txt HTTP/1.1\r\n\r\n", 404),
            ("superscript digits in a download path", b"GET /files/%C2%B2/detail1.txt HTTP/1.1\r\n\r\n", 404),
            ("a 21-digit id", b"GET /files/123456789012345678901/detail1.txt HTTP/1.1\r\n\r\n", 404),
            ("a 21-digit entry", b"GET /files/1/entry/123456789012345678901 HTTP/1.1\r\n\r\n", 404),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                self.assertEqual(status_of(raw_exchange(srv.port, request)), status)
        for name, fields, status in [
                ("Cmd of a non-ASCII digit", fx.cmd3_fields(Cmd=b"\xb3", MID="34"), 400),
                ("Cmd of a superscript digit", fx.cmd3_fields(Cmd="²", MID="35"), 400),
                ("AppVer of a superscript digit", fx.cmd3_fields(AppVer="²", MID="36"), 200)]:
            with self.subTest(name):
                self.assertEqual(srv.send(fields)[0], status)
        stored = [m for m in srv.messages(3) if m["fields"]["MID"] == "36"]
        self.assertEqual(len(stored), 1)
        self.assertEqual(stored[0]["fields"]["AppVer"], "²")
        self.assertNotIn("version_text", stored[0]["fields"])
        self.assertIn("conflicting Content-Length", srv.log())
        self.assertEqual(srv.post(good)[0], 200)

    def test_each_path_takes_its_own_commands(self):
        srv = self.srv
        before = len(srv.messages())
        self.assertEqual(srv.send(fx.cmd3_fields(MID="41"), "/cgi-bin/bugrptex")[0], 404)
        self.assertEqual(srv.send(fx.cmd4_fields(MID="42"), "/cgi-bin/bugrptex")[0], 404)
        self.assertEqual(srv.send(fx.cmd5_fields(MID="43"), "/cgi-bin/bugreport")[0], 404)
        self.assertIn("CMD3 does not belong on /cgi-bin/bugrptex", srv.log())
        self.assertEqual(len(srv.messages()), before)

    def test_log_lines_are_escaped(self):
        srv = self.srv
        answer = raw_exchange(srv.port, b"GET /\x1b[31mred\rfake line HTTP/1.1\r\n\r\n")
        self.assertEqual(status_of(answer), 400)
        raw_exchange(srv.port, b"GET /x\x1b]0;title\x07 HTTP/1.1\r\n\r\n")
        with open(srv.log_path, "rb") as f:
            log = f.read()
        self.assertNotIn(b"\x1b", log)
        self.assertNotIn(b"\x07", log)
        self.assertNotIn(b"\r", log)
        self.assertIn(b"\\x1b[31mred\\x0dfake", log)

    def test_field_bytes_kept_byte_for_byte(self):
        srv = self.srv
        name = b"host\xb3\xff\xfe-\xe4\xb8\xad"
        description = b"\xc0\xaf not UTF-8 \xed\xa0\x80"
        fields = fx.cmd4_fields(AppName=codec.url_encode_base64(name), MID="51",
                                UserDescription=codec.url_encode_base64(description).decode("ascii"))
        self.assertEqual(srv.send(fields)[0], 200)
        stored = [m for m in srv.messages(4) if m["fields"]["MID"] == "51"][0]["fields"]
        self.assertEqual(codec.bytes_of(stored["AppName"]), name)
        self.assertEqual(codec.bytes_of(stored["UserDescription"]), description)


class PageLogin(unittest.TestCase):
    """The page and the files hold accounts, contacts and dumps: with --page-users only
    those users read them; the report paths stay open to every reporter."""

    def test_page_and_files_need_a_login(self):
        from app.page_access import PageAccess, digest_line
        folder = tempfile.mkdtemp(prefix="server_users_", dir=BUILD)
        self.addCleanup(__import__("shutil").rmtree, folder, True)
        users = os.path.join(folder, "users")
        with open(users, "w") as f:
            f.write(digest_line("team", "s3cret pass", iterations=1000) + "\n")
        with fx.ReportServer(BUILD, port=0, extra_args=["--page-users", users]) as srv:
            self.assertEqual(srv.send(fx.cmd4_fields(detail1="text", MID="91"))[0], 200)
            msg = srv.wait_for(4)[0]
            good = "Basic " + base64.b64encode(b"team:s3cret pass").decode()
            bad = "Basic " + base64.b64encode(b"team:wrong").decode()
            for path in ("/", "/crash/" + msg["fields"]["crash_hash"], "/files/%d/detail1.txt" % msg["id"]):
                with self.subTest(path):
                    self.assertEqual(status_of(get_with(srv.port, path, None)), 401)
                    self.assertEqual(status_of(get_with(srv.port, path, bad)), 401)
                    self.assertEqual(status_of(get_with(srv.port, path, good)), 200)
            self.assertIn(b"WWW-Authenticate: Basic", get_with(srv.port, "/", None))
            self.assertNotIn("s3cret", srv.log())
        # Off the loopback address without users, nobody reads the page.
        self.assertEqual(PageAccess("0.0.0.0").check(good)[0], 403)
        self.assertIsNone(PageAccess("127.0.0.1").check(None))


def get_with(port, path, authorization):
    extra = "Authorization: %s\r\n" % authorization if authorization else ""
    return raw_exchange(port, ("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, extra)).encode("latin-1"))


if __name__ == "__main__":
    main()
