#!/usr/bin/env python3
"""The fault modes do what they are named: refuse, reset, hang, trickle, garbage."""
import socket
import time
import unittest

from server_support import BUILD, main, server_fixture as fx

REQUEST_HEAD = "POST /cgi-bin/bugreport%%20 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"


def send_cmd3(srv, timeout):
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=timeout)
    body = srv.body(fx.cmd3_fields())
    s.sendall((REQUEST_HEAD % len(body)).encode("ascii") + body)
    return s


def read_all(s, times=None):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        if times is not None:
            times.append((time.monotonic(), len(chunk)))
        data += chunk


class FaultModes(unittest.TestCase):
    def test_a_port_another_program_holds_stops_the_start_naming_it(self):
        # Serving, or refusing, beside another program on the port would hand the
        # tests that program's answers.
        for mode in ("normal", "refuse"):
            with self.subTest(mode=mode), socket.socket() as other:
                other.bind(("127.0.0.1", 0))
                other.listen()
                port = other.getsockname()[1]
                with self.assertRaises(RuntimeError) as raised:
                    with fx.ReportServer(BUILD, port=port, mode=mode):
                        pass
                self.assertIn("cannot listen on 127.0.0.1 port %d" % port, str(raised.exception))
                self.assertIn("another program holds it", str(raised.exception))

    def test_refuse(self):
        with fx.ReportServer(BUILD, port=free_port(), mode="refuse") as srv:
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", srv.port), timeout=5).close()

    def test_reset(self):
        with fx.ReportServer(BUILD, port=0, mode="reset") as srv:
            with send_cmd3(srv, 10) as s:
                with self.assertRaises(ConnectionResetError):
                    read_all(s)
            self.assertEqual(srv.messages(), [])
            self.assertIn("mode reset", srv.log())

    def test_hang_answers_nothing_and_still_stops(self):
        with fx.ReportServer(BUILD, port=0, mode="hang") as srv:
            s = send_cmd3(srv, 1.5)
            self.addCleanup(s.close)
            srv.wait_for(3)  # received and stored, then held
            with self.assertRaises(socket.timeout):
                s.recv(1)
            started = time.monotonic()
            srv.stop()
            self.assertLess(time.monotonic() - started, 5)

    def test_trickle_sends_the_answer_byte_by_byte(self):
        delay = 0.01
        with fx.ReportServer(BUILD, port=0, mode="trickle", extra_args=["--trickle-delay", str(delay)]) as srv:
            times = []
            started = time.monotonic()
            with send_cmd3(srv, 10) as s:
                data = read_all(s, times)
            took = time.monotonic() - started
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"))
        self.assertEqual(srv.parse_ack(body)[0], 0)
        self.assertGreaterEqual(took, len(data) * delay)
        self.assertLessEqual(max(n for _, n in times), 4)  # never more than a few bytes at once

    def test_garbage_is_a_200_that_is_no_answer(self):
        with fx.ReportServer(BUILD, port=0, mode="garbage") as srv:
            status, body = srv.send(fx.cmd3_fields())
            self.assertEqual(status, 200)
            self.assertGreater(len(body), 100)
            with self.assertRaises(Exception):
                srv.parse_ack(body)
            self.assertEqual(len(srv.messages(3)), 1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    main()
