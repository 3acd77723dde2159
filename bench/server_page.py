#!/usr/bin/python3
"""The crash page over 5 000 crashes of 300 hashes: its totals checked against what was
sent, and the load time of its pages. With --screenshots DIR, Chromium's pictures of
the list and of one crash are left there (the README's).

    bench/server_page.py BUILD [--crashes 5000] [--hashes 300] [--screenshots docs]
"""
import argparse
import asyncio
import collections
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "server"))
import server_fixture as fx  # noqa: E402
from symbols.pe import read_key  # noqa: E402

FUNCTIONS = ("CrashReadAv", "ChainLevel2", "ChainLevel1", "wmain")


def offsets(testhost):
    out = subprocess.run(["i686-w64-mingw32-nm", testhost], capture_output=True, text=True, check=True).stdout
    base = read_key(testhost)[3]
    found = {}
    for line in out.splitlines():
        parts = line.split()
        for f in FUNCTIONS:
            if len(parts) == 3 and parts[1] in "tT" and f in parts[2] and f not in found:
                found[f] = int(parts[0], 16) - base + 0x10  # a little into the function
    return [found[f] for f in FUNCTIONS if f in found]


def report(testhost, n, frames, rng):
    name, size, stamp, _ = read_key(testhost)
    stack = "".join("0x00400000[%X] testhost.exe: (00000000,00000000,00000000,00000000)\r\n" % o
                    for o in rng.sample(frames, len(frames)))
    return ("Microsoft Windows 7 [Build 6.1.7601]\r\nCPU: x\r\nhost 2.03.1234  0123\r\n" + "-" * 40 + "\r\n"
            "Type: %s\r\nAddress: 00404638\r\n\r\nCallStack:\r\n%s"
            "0X7B600000[293E0] kernel32.dll: (3FFF1000,7BC5CA07,7BC5CA07,3FFF1000)\r\n\r\nRegs:\r\n\r\nModules:\r\n"
            "[00400000,29D000] Z:\\build\\bin\\%s [1.2.0.3,%s] [%d]\r\n" + "-" * 40 + "\r\n") % (
                rng.choice(["EXCEPTION_ACCESS_VIOLATION", "EXCEPTION_INT_DIVIDE_BY_ZERO", "EXCEPTION_STACK_OVERFLOW"]),
                stack, name, stamp, size)


async def post(port, body, path):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"POST %s HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (path, len(body)) + body)
    await writer.drain()
    data = await reader.read()
    writer.close()
    return data[9:12] == b"200"


async def send_all(port, bodies, parallel=64):
    queue = collections.deque(bodies)
    ok = []

    async def run():
        while queue:
            body, path = queue.popleft()
            ok.append(await post(port, body, path))

    await asyncio.gather(*[run() for _ in range(parallel)])
    return sum(ok)


def timed_get(srv, path, times=5):
    took = []
    for _ in range(times):
        started = time.monotonic()
        status, body = srv.get(path, timeout=60)
        took.append(time.monotonic() - started)
        assert status == 200, (path, status)
    return statistics.median(took), body.decode("utf-8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--crashes", type=int, default=5000)
    ap.add_argument("--hashes", type=int, default=300)
    ap.add_argument("--screenshots")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    testhost = os.path.join(build, "bin", "testhost.exe")
    rng = random.Random(5000)
    frames = offsets(testhost)
    now = time.time()
    with fx.ReportServer(build, port=0, workers=4) as srv:
        subprocess.run([fx.PYTHON, os.path.join(REPO, "tools", "upload_symbols.py"), "--store",
                        os.path.join(srv.data_dir, "symbols"), testhost], check=True, capture_output=True)
        weights = [1.0 / (k + 1) for k in range(args.hashes)]  # a few frequent crashes, a long tail
        tokens = [fx.codec.url_encode_base64(rng.randbytes(16) + b"6789ABCD").decode("ascii")
                  for _ in range(args.hashes)]
        counts = [0] * args.hashes
        last_cmd3 = {}
        bodies = []
        for n in range(args.crashes):
            h = rng.choices(range(args.hashes), weights)[0]
            counts[h] += 1
            fields = fx.cmd3_fields(CrashInfo=tokens[h], MID=str(100000 + n), UIN=str(rng.randrange(2000)),
                                    AppVer=rng.choice(["2031234", "2041000", "2050012"]))
            last_cmd3[h] = fields
            bodies.append((srv.body(fields), b"/cgi-bin/bugreport"))
        # The details and the user's choice of each hash's last crash come after all CMD3.
        started = time.monotonic()
        sent = asyncio.run(send_all(srv.port, bodies))
        total = len(bodies)
        bodies = []
        for h in range(args.hashes):
            first = last_cmd3.get(h, fx.cmd3_fields(CrashInfo=tokens[h], MID=str(900000 + h)))
            fields = fx.cmd4_fields(CrashInfo=tokens[h], MID=first["MID"], UIN=first["UIN"], AppVer=first["AppVer"],
                                    detail1=report(testhost, h, frames, rng))
            bodies.append((srv.body(fields), b"/cgi-bin/bugreport"))
            bodies.append((srv.body(fx.cmd5_fields(MID=first["MID"], UIN=first["UIN"], UserAction1="1")),
                           b"/cgi-bin/bugrptex"))
        sent += asyncio.run(send_all(srv.port, bodies))
        total += len(bodies)
        print("sent %d messages in %.1f s (%d acknowledged)" % (total, time.monotonic() - started, sent))
        assert sent == total

        # Totals: the sum over every page is what was sent.
        seen_total, seen_hashes, page = 0, 0, 1
        while True:
            _, text = timed_get(srv, "/?page=%d" % page, times=1)
            rows = re.findall(r'<tr><td><a href="/crash/[0-9A-F]{32}">.*?<td class="num">(\d+)</td>', text, re.S)
            seen_total += sum(int(r) for r in rows)
            seen_hashes += len(rows)
            if "next &rarr;" not in text:
                break
            page += 1
        print("page totals: %d crashes over %d hashes on %d pages (sent %d over %d)" % (
            seen_total, seen_hashes, page, sum(counts), args.hashes))
        assert (seen_total, seen_hashes) == (sum(counts), args.hashes)
        top = max(range(args.hashes), key=lambda h: counts[h])
        top_hash = fx.codec.crash_hash_of(tokens[top])
        for label, path in [("list, first page", "/"), ("list, page 4", "/?page=4"), ("list by last seen", "/?sort=last"),
                            ("search by version", "/?q=2.04.1000"), ("one crash (%d reports)" % counts[top],
                                                                     "/crash/" + top_hash)]:
            took, _ = timed_get(srv, path)
            print("%-28s %6.0f ms (median of 5)" % (label, took * 1000))
        if args.screenshots:
            for name, path, size in [("report_server_page.png", "/", "1500,1000"),
                                     ("report_server_crash.png", "/crash/" + top_hash, "1300,1500")]:
                profile = tempfile.mkdtemp(prefix="chromium_", dir=build)
                try:
                    subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                    "--user-data-dir=" + profile, "--window-size=" + size,
                                    "--screenshot=" + os.path.join(os.path.abspath(args.screenshots), name),
                                    "http://127.0.0.1:%d%s" % (srv.port, path)], check=True, capture_output=True,
                                   timeout=120)
                finally:
                    shutil.rmtree(profile, ignore_errors=True)
            print("screenshots in %s" % args.screenshots)


if __name__ == "__main__":
    main()
