#!/usr/bin/python3
"""Slow and greedy clients: each request has one time limit, the server a bounded
number of connections and of body bytes being read, so they cannot starve the
reporter's messages or take the machine's memory."""
import socket
import time
import unittest

from server_support import BUILD, main, server_fixture as fx

REQUEST_TIMEOUT = 3


def open_slow(port, count, first_bytes):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(first_bytes)
        socks.append(s)
    return socks


def closed_by_server(s):
    """Reads until the server closes; -> what it answered."""
    data = b""
    while True:
        try:
            chunk = s.recv(4096)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def virtual_size(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


class SlowClients(unittest.TestCase):
    def test_slow_clients_at_a_descriptor_limit_do_not_starve_the_reporter(self):
        with fx.ReportServer(BUILD, port=0, descriptor_limit=128,
                             extra_args=["--request-timeout", str(REQUEST_TIMEOUT)]) as srv:
            slow = open_slow(srv.port, 200, b"POST /cgi-bin/bugreport HTTP/1.1\r\n")
            try:
                # Answered once the server has closed the slow ones it could take.
                status, body = srv.send(fx.cmd3_fields(MID="61"), timeout=60)
                self.assertEqual(status, 200)
                self.assertEqual(srv.parse_ack(body)[0], 0)
                # Every slow client is closed by the server, with a 408 where it took the head.
                answers = [closed_by_server(s) for s in slow]
            finally:
                for s in slow:
                    s.close()
            self.assertTrue(all(a == b"" or a.startswith(b"HTTP/1.1 408 ") for a in answers))
            self.assertGreater(sum(a.startswith(b"HTTP/1.1 408 ") for a in answers), 0)
            self.assertIn("not complete within its time limit", srv.log())

    def test_bodies_that_never_come_reserve_nothing(self):
        claimed = 32 << 20
        count = 60
        budget = 512 << 20  # the server's default for large bodies being read by a worker
        with fx.ReportServer(BUILD, port=0, workers=1, extra_args=["--request-timeout", "5"]) as srv:
            head = ("POST /cgi-bin/bugreport HTTP/1.1\r\nContent-Length: %d\r\n\r\nKey=1&Data=" % claimed)
            slow = open_slow(srv.port, count, head.encode("ascii"))
            try:
                # The server has read every head: a small message is answered behind them.
                self.assertEqual(srv.send(fx.cmd3_fields(MID="62"))[0], 200)
                self.assertLess(sum(virtual_size(pid) for pid in srv.workers_pids), count * claimed // 2)
                answers = [closed_by_server(s) for s in slow]
            finally:
                for s in slow:
                    s.close()
            self.assertIn("busy:", srv.log())
        statuses = sorted(a[9:12] for a in answers)
        self.assertEqual(statuses, [b"408"] * (budget // claimed) + [b"503"] * (count - budget // claimed))

    def test_a_body_of_escapes_is_refused_cheaply(self):
        with fx.ReportServer(BUILD, port=0, workers=1) as srv:
            started = cpu_seconds(srv.workers_pids)
            body = b"Key=1&Data=" + b"%" * ((32 << 20) - 100)
            status, _ = srv.post(body, timeout=60)
            used = cpu_seconds(srv.workers_pids) - started
        self.assertEqual(status, 400)
        self.assertLess(used, 3.0)  # CPU seconds, whatever the machine's load


def cpu_seconds(pids):
    import os
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            parts = f.read().rsplit(")", 1)[1].split()
        total += int(parts[11]) + int(parts[12])
    return total / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    main()
