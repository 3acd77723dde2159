#!/usr/bin/python3
"""With --tls-cert and --tls-key every port of the server speaks HTTPS: the report,
statistics and assist ports; a plain-HTTP request there gets no answer."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from server_support import BUILD, main, server_fixture as fx


def self_signed(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class Tls(unittest.TestCase):
    def test_every_port_speaks_https(self):
        folder = tempfile.mkdtemp(prefix="server_tls_", dir=BUILD)
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = self_signed(folder)
        tool = os.path.join(folder, "tool.exe")
        with open(tool, "wb") as f:
            f.write(b"MZ tool")
        with fx.ReportServer(BUILD, port=0, assist_port=0, assist_file=tool, tls_cert=cert, tls_key=key) as srv:
            status, body = srv.send(fx.cmd3_fields(MID="81"))
            self.assertEqual(status, 200)
            self.assertEqual(srv.parse_ack(body)[0], 0)
            self.assertEqual(srv.send(fx.cmd5_fields(MID="81"), "/cgi-bin/bugrptex")[0], 200)
            self.assertEqual(srv.get("/site_media/NuvoTroubleShoot.exe", port=srv.assist_port), (200, b"MZ tool"))
            self.assertEqual(srv.get("/")[0], 200)
            # Plain HTTP on the TLS port: no HTTP answer, and the server goes on.
            with socket.create_connection(("127.0.0.1", srv.port), timeout=15) as s:
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                try:
                    answer = s.recv(100)
                except ConnectionResetError:
                    answer = b""
            self.assertFalse(answer.startswith(b"HTTP/"))
            self.assertEqual(len(srv.messages()), 2)
            self.assertIn("HTTPS", srv.log())

    def test_a_key_that_does_not_load_stops_the_start(self):
        folder = tempfile.mkdtemp(prefix="server_tls_", dir=BUILD)
        self.addCleanup(shutil.rmtree, folder, True)
        cert = os.path.join(folder, "cert.pem")
        with open(cert, "w") as f:
            f.write("not a certificate")
        srv = fx.ReportServer(BUILD, port=0, tls_cert=cert, tls_key=cert)
        self.addCleanup(srv.__exit__, None, None, None)
        with self.assertRaises(RuntimeError) as caught:
            srv.start()
        self.assertIn("cannot load the TLS certificate or key", str(caught.exception))


if __name__ == "__main__":
    main()
