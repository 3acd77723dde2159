#!/usr/bin/python3
"""Load benchmark of the report server, loopback only, bounded in time: a mix of CMD3,
CMD4 (5 KiB, 200 KiB and 5 MiB packages) and CMD5 at 8, 64 and 256 connections.
Prints messages/s, the CMD3 answer's p50/p99, the server's peak memory and CPU use.

The client here is written from the message format alone (it imports nothing of the
server): RC4 with the shared key, Base64, the reporter's URL escapes.

    bench/server_load.py BUILD [--seconds 15] [--connections 8,64,256]
        [--workers 1,4,15] [--before GIT-REVISION] [--database postgresql://...]
"""
import argparse
import asyncio
import base64
import io
import json
import multiprocessing
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"
MIX = (("CMD3", 40), ("CMD4 5 KiB", 20), ("CMD4 200 KiB", 15), ("CMD4 5 MiB", 5), ("CMD5", 20))
CLIENT_PROCESSES = int(os.environ.get("BENCH_CLIENTS", "8"))
PACKAGE = {"CMD4 5 KiB": 5 << 10, "CMD4 200 KiB": 200 << 10, "CMD4 5 MiB": 5 << 20}


# ---- an independent client ----------------------------------------------------------

def rc4_keystream(key, length):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + key[i % len(key)] + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray(length)
    x = y = 0
    for n in range(length):
        x = (x + 1) & 0xFF
        y = (y + s[x]) & 0xFF
        s[x], s[y] = s[y], s[x]
        out[n] = s[(s[x] + s[y]) & 0xFF]
    return bytes(out)


class Encoder:
    """RC4 has no IV: one keystream serves every message, XORed on as big integers."""

    def __init__(self, key, longest):
        self.stream = rc4_keystream(key, longest)

    def cipher(self, data):
        n = len(data)
        mixed = int.from_bytes(data, "little") ^ int.from_bytes(self.stream[:n], "little")
        return mixed.to_bytes(n, "little")


def url_b64(data):
    return base64.b64encode(data).replace(b"+", b"%2B").replace(b"/", b"%2F").replace(b"=", b"%3D")


def _digests(count=251):
    """Crash hashes whose CrashInfo token needs no URL escape, so that its length is fixed."""
    rng = random.Random(251)
    out = []
    while len(out) < count:
        d = rng.randbytes(16)
        if b"%" not in url_b64(d + b"6789ABCD"):
            out.append(d)
    return out


DIGESTS = _digests()


def header_text(kind, n):
    """The fields before the report's files, of a constant length per kind (the MID and
    account have fixed widths), so that a message's tail can be enciphered once."""
    digest = DIGESTS[n % len(DIGESTS)]
    fields = {b"AppName": b"testhost", b"AppVer": b"2031234", b"Cmd": b"3", b"LCID": b"2052",
              b"MID": b"%010d" % n, b"ModuleName": b"testhost.exe", b"ModBaseAddr": b"4096",
              b"OSBuildNo": b"7601", b"OSID": b"2", b"OSMajVer": b"6", b"OSMinVer": b"1",
              b"ToolVer": b"4.0", b"UIN": b"%05d" % (n % 5000), b"UserAction": b"0", b"Version": b"3",
              b"CrashInfo": url_b64(digest + b"6789ABCD"), b"ErrAdd": b"4198400"}
    if kind == "CMD3":
        fields.update({b"Ext1": b"0", b"Ext2": b"0"})
    elif kind == "CMD5":
        fields = {k: fields[k] for k in (b"AppName", b"AppVer", b"MID", b"ToolVer", b"UIN", b"Version")}
        fields.update({b"Cmd": b"5", b"UserAction1": b"1"})
    else:
        fields[b"Cmd"] = b"4"
    return b"&".join(k + b"=" + v for k, v in sorted(fields.items()))


def tail_text(kind, packages):
    """detail1 and detail2 sort after every upper-case key: they end the message."""
    if kind not in packages:
        return b""
    return (b"&detail1=" + url_b64(b"Type: EXCEPTION_ACCESS_VIOLATION\r\nreport text\r\n" + b"." * 300) +
            b"&detail2=" + packages[kind])


class Bodies:
    """Request bodies of unique messages: the enciphered Base64 of a message's tail is
    computed once per kind; only the head (its first bytes, up to a multiple of three)
    is enciphered per message."""

    def __init__(self, key, packages):
        longest = max(len(header_text(k, 0)) + len(tail_text(k, packages)) for k, _ in MIX) + 16
        self.encoder = Encoder(key, longest)
        self.parts = {}
        for kind, _ in MIX:
            plain = header_text(kind, 0) + tail_text(kind, packages)
            cut = min(len(plain), (len(header_text(kind, 0)) + 2) // 3 * 3)
            rest = self.encoder.cipher(plain)[cut:]
            self.parts[kind] = (cut, url_b64(rest), tail_text(kind, packages)[:cut - len(header_text(kind, 0))])

    def body(self, kind, n):
        cut, rest, tail_start = self.parts[kind]
        head = (header_text(kind, n) + tail_start)[:cut]
        return b"Key=1&Data=" + url_b64(self.encoder.cipher(head)) + rest


def package_of(size, rng):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("testhost_report.txt", "report\r\n" * 50)
        z.writestr("MidDump.dmp", rng.randbytes(size))
    return url_b64(buf.getvalue())


async def request(port, kind, body, timeout=60):
    path = b"/cgi-bin/bugrptex" if kind == "CMD5" else b"/cgi-bin/bugreport%20"
    head = b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (path, len(body))
    started = time.monotonic()
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
    try:
        writer.write(head + body)
        await asyncio.wait_for(writer.drain(), timeout)
        data = await asyncio.wait_for(reader.read(), timeout)
    finally:
        writer.close()
    return data[9:12] == b"200", time.monotonic() - started


def client_process(args):
    """One client process: `connections` requests in flight at a time until the end."""
    port, key, connections, end, seed, first_number = args
    rng = random.Random(seed)
    bodies = Bodies(key, {k: package_of(v, rng) for k, v in PACKAGE.items()})
    kinds = [k for k, w in MIX for _ in range(w)]
    results = []
    counter = [first_number]

    async def run(t):
        local = random.Random(seed * 1000 + t)
        while time.time() < end:
            counter[0] += 1
            kind = local.choice(kinds)
            body = bodies.body(kind, counter[0])
            try:
                ok, took = await request(port, kind, body)
            except (OSError, asyncio.TimeoutError):
                ok, took = False, 0.0
            results.append((kind, ok, took, time.time()))

    async def main():
        await asyncio.gather(*[run(t) for t in range(connections)])

    asyncio.run(main())
    return results


# ---- the server under test -----------------------------------------------------------

def old_server(revision, folder):
    """The server as it was at a revision, unpacked into a folder of its own."""
    out = os.path.join(folder, "old")
    os.makedirs(out)
    archive = subprocess.run(["git", "-C", REPO, "archive", revision, "tools/report_server"],
                             capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", out], input=archive, check=True)
    return os.path.join(out, "tools", "report_server", "report_server.py")


def start_server(script, build, data, workers, database):
    ready = os.path.join(data, "ready.json")
    args = [PYTHON, script, "--config", os.path.join(build, "generated", "report_server.json"),
            "--data", data, "--port", "0", "--ready-file", ready]
    if workers:
        args += ["--workers", str(workers)]
    if database:
        args += ["--database", database]
    log = open(os.path.join(data, "server.log"), "wb")
    proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("server did not start")
        time.sleep(0.05)
    with open(ready) as f:
        info = json.load(f)
    return proc, info["report_port"], [info["pid"]] + info.get("workers", [])


def proc_stat(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            parts = f.read().rsplit(")", 1)[1].split()
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK"), rss
    except (OSError, StopIteration):
        return 0.0, 0


class Sampler(threading.Thread):
    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids = pids
        self.peak = 0
        self.stopping = threading.Event()

    def cpu(self):
        return sum(proc_stat(p)[0] for p in self.pids)

    def run(self):
        while not self.stopping.wait(0.2):
            self.peak = max(self.peak, sum(proc_stat(p)[1] for p in self.pids))


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def one_run(label, script, build, key, workers, connections, seconds, database, data_parent):
    data = tempfile.mkdtemp(prefix="bench_server_", dir=data_parent or build)
    try:
        proc, port, pids = start_server(script, build, data, workers, database)
        sampler = Sampler(pids)
        sampler.start()
        clients = min(CLIENT_PROCESSES, connections)
        end = time.time() + seconds + 3  # + the clients' start-up
        started_cpu = sampler.cpu()
        with multiprocessing.Pool(clients) as pool:
            parts = pool.map(client_process, [(port, key, connections // clients, end, c, c * 10 ** 8)
                                              for c in range(clients)])
        cpu = sampler.cpu() - started_cpu
        sampler.stopping.set()
        proc.terminate()
        proc.wait(30)
        results = [r for part in parts for r in part]
        window = [r for r in results if r[3] >= end - seconds]
        ok = [r for r in window if r[1]]
        cmd3 = [r[2] for r in ok if r[0] == "CMD3"]
        print("%-14s %5d conns: %7.1f msg/s, %4d failed, CMD3 p50 %6.3f s p99 %6.3f s (%d over 10 s), "
              "peak %5.0f MiB, CPU %5.1f cores" % (
                  label, connections, len(ok) / seconds, len(window) - len(ok), percentile(cmd3, 0.5),
                  percentile(cmd3, 0.99), sum(1 for t in cmd3 if t > 10), sampler.peak / 2 ** 20,
                  cpu / (seconds + 3)), flush=True)
    finally:
        if os.environ.get("BENCH_KEEP"):
            shutil.copy(os.path.join(data, "server.log"), os.environ["BENCH_KEEP"])
        shutil.rmtree(data, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--connections", default="8,64,256")
    ap.add_argument("--workers", default="1,4,%d" % os.cpu_count())
    ap.add_argument("--before", help="also measure the server of this git revision")
    ap.add_argument("--database")
    ap.add_argument("--data", help="folder for the server's data (default: the build folder)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    with open(os.path.join(build, "generated", "report_server.json")) as f:
        key = json.load(f)["cipher_key"].encode("latin-1")
    conns = [int(c) for c in args.connections.split(",")]
    folder = tempfile.mkdtemp(prefix="bench_old_", dir=build)
    try:
        if args.before:
            script = old_server(args.before, folder)
            for c in conns:
                one_run("before", script, build, key, None, c, args.seconds, None, args.data)
        script = os.path.join(REPO, "server", "report_server.py")
        for w in [int(w) for w in args.workers.split(",")]:
            for c in conns:
                one_run("%d worker%s" % (w, "" if w == 1 else "s"), script, build, key, w, c, args.seconds,
                        args.database, args.data)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
