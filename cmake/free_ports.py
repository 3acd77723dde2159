"""Prints "REPORT;ASSIST": two loopback ports free right now for a build tree's test
servers, so that two build trees on one machine never share a port.

The search starts at a place derived from the build folder's path, so a tree keeps the
same ports when it is configured again and two trees start apart; it stays below the
system's range for outgoing connections, which would otherwise take them at random.

    python3 free_ports.py BUILD_DIR
"""
import hashlib
import socket
import sys

LOW, HIGH = 20000, 32000  # Linux hands out outgoing ports from 32768 up


def is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def pick(build_dir):
    pairs = (HIGH - LOW) // 2
    start = int(hashlib.sha1(build_dir.encode("utf-8")).hexdigest(), 16) % pairs
    for i in range(pairs):
        port = LOW + 2 * ((start + i) % pairs)
        if is_free(port) and is_free(port + 1):
            return port, port + 1
    raise SystemExit("no two free loopback ports between %d and %d" % (LOW, HIGH))


if __name__ == "__main__":
    print("%d;%d" % pick(sys.argv[1]), end="")
