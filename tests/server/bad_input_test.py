#!/usr/bin/env python3
"""Bad input to the report server: each gets its HTTP error and a log line, nothing is
stored, and the server goes on serving."""
import socket
import time
import unittest

from server_support import BUILD, main, server_fixture as fx, codec

MAX_BODY = 20000


def enciphered(key, text):
    return b"Key=1&Data=" + codec.encrypt_payload(key, text)


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = fx.ReportServer(BUILD, port=0, extra_args=["--max-body", str(MAX_BODY)]).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)

    def test_refused_requests(self):
        srv = self.srv
        key = srv.key
        before = len(srv.messages())
        good = srv.body(fx.cmd3_fields())
        without_mid = fx.cmd3_fields(MID=None)
        not_a_zip = fx.cmd4_fields(detail2=b"PK\x03\x04 this is no archive")
        # An archive whose directory claims 4 GiB - 1 unpacked.
        bomb = bytearray(zip_of(b"x" * 100))
        central = bomb.index(b"PK\x01\x02")
        bomb[central + 24:central + 28] = b"\xff\xff\xff\xff"
        cases = [
            # name, method, path, body, status, log text
            ("unknown key", "POST", "/cgi-bin/bugreport", good.replace(b"Key=1", b"Key=2"), 400, "unknown key '2'"),
            ("no key", "POST", "/cgi-bin/bugreport", good.replace(b"Key=1&", b""), 400, "missing field Key"),
            ("no data", "POST", "/cgi-bin/bugreport", b"Key=1", 400, "missing field Data"),
            ("broken Base64", "POST", "/cgi-bin/bugreport", b"Key=1&Data=QUJD%3DRA%3D%3D", 400, "broken Base64 in Data"),
            ("bytes outside Base64", "POST", "/cgi-bin/bugreport", b"Key=1&Data=QU*JD", 400, "broken Base64 in Data"),
            ("lower-case escape", "POST", "/cgi-bin/bugreport", b"Key=1&Data=QUJD%3d", 400, "broken Base64 in Data"),
            ("another cipher key", "POST", "/cgi-bin/bugreport",
             b"Key=1&Data=" + codec.url_encode_base64(codec.rc4(b"OTHERKEY", codec.join_fields(fx.cmd3_fields()))),
             400, "does not decipher to a message"),
            ("missing field", "POST", "/cgi-bin/bugreport", srv.body(without_mid), 400, "missing field MID in CMD3"),
            ("unknown command", "POST", "/cgi-bin/bugreport", srv.body(fx.cmd3_fields(Cmd="9")), 400, "unknown Cmd '9'"),
            ("detail2 not a ZIP", "POST", "/cgi-bin/bugreport", srv.body(not_a_zip), 400, "detail2 is not a ZIP that opens"),
            ("detail2 unpacks too large", "POST", "/cgi-bin/bugreport", srv.body(fx.cmd4_fields(detail2=bytes(bomb))),
             400, "detail2 unpacks to 4294967295 bytes"),
            ("detail2 broken Base64", "POST", "/cgi-bin/bugreport",
             enciphered(key, codec.join_fields(fx.cmd4_fields(detail2=b"")) + b"QQ%3D"), 400, "broken Base64 in detail2"),
            ("body over the limit", "POST", "/cgi-bin/bugreport", b"Key=1&Data=" + b"A" * MAX_BODY, 413,
             "over the limit of %d" % MAX_BODY),
            ("unknown path", "POST", "/cgi-bin/other", good, 404, "no such path"),
            ("GET on a report path", "GET", "/cgi-bin/bugreport", b"", 405, "the report paths take POST"),
        ]
        for name, method, path, body, status, logged in cases:
            with self.subTest(name):
                got, _ = fx.http_request(srv.port, method, path, body, 10)
                self.assertEqual(got, status)
                self.assertIn(logged, wait_log(srv, logged))
        self.assertEqual(len(srv.messages()), before)
        # A CRC error inside an archive that opens is refused as well.
        package = bytearray(zip_of(b"x" * 1000))
        package[package.index(b"x" * 10)] ^= 1
        status, _ = srv.send(fx.cmd4_fields(detail2=bytes(package)))
        self.assertEqual(status, 400)
        self.assertIn("fails its CRC", srv.log())
        self.assertEqual(len(srv.messages()), before)
        self.assertEqual(srv.post(good)[0], 200)
        self.assertEqual(len(srv.messages()), before + 1)

    def test_broken_connections_leave_it_serving(self):
        srv = self.srv
        before = len(srv.messages())
        # A body cut short, a request without Content-Length, a line of junk.
        with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
            s.sendall(b"POST /cgi-bin/bugreport HTTP/1.1\r\nContent-Length: 5000\r\n\r\nKey=1&Da")
        no_length = b"POST /cgi-bin/bugreport HTTP/1.1\r\nHost: x\r\n\r\n"
        self.assertIn(b" 411 ", raw_exchange(srv.port, no_length))
        self.assertIn(b" 400 ", raw_exchange(srv.port, b"\x00\xff junk\r\n\r\n"))
        wait_log(srv, "closed after 8 of 5000 bytes")
        self.assertEqual(srv.send(fx.cmd3_fields(MID="20001"))[0], 200)
        self.assertEqual(len(srv.messages()), before + 1)


def zip_of(data):
    import io
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("a.txt", data)
    return buf.getvalue()


def raw_exchange(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return out
            out += chunk


def wait_log(srv, text, timeout=5):
    """The server logs after it answered; give it a moment."""
    deadline = time.monotonic() + timeout
    while True:
        log = srv.log()
        if text in log or time.monotonic() > deadline:
            return log
        time.sleep(0.05)


if __name__ == "__main__":
    main()
