"""Messages for load and durability tests: each one unique (its own MID), with what
the store must hold for it once it was acknowledged."""
import concurrent.futures
import io
import random
import threading
import time
import zipfile

from server_support import server_fixture as fx

PACKAGE_SIZES = (5 * 1024, 200 * 1024)


def package_of(rng, size):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("testhost_report.txt", "report\r\n" * 20)
        z.writestr("MidDump.dmp", rng.randbytes(size))
    return buf.getvalue()


def message(n, rng):
    """-> (fields, path, expected files {name: bytes}) of the n-th message of a mix."""
    mid = "9%08d" % n
    kind = n % 4
    if kind == 0:
        return fx.cmd3_fields(MID=mid), "/cgi-bin/bugreport", {}
    if kind == 3:
        return fx.cmd5_fields(MID=mid, UserAction1="1"), "/cgi-bin/bugrptex", {}
    text = "Exception code: C0000005\r\nmessage %d\r\n" % n
    package = package_of(rng, PACKAGE_SIZES[kind - 1])
    return (fx.cmd4_fields(detail1=text, detail2=package, MID=mid), "/cgi-bin/bugreport",
            {"detail1.txt": text.encode("utf-8"), "detail2.zip": package})


class Load:
    """Threads that send unique messages to a port until stopped, keeping what was
    acknowledged; refusals while the server is down are expected and not kept."""

    def __init__(self, srv, ports, threads=8, seed=20):
        self.srv = srv
        self.ports = ports
        self.threads = threads
        self.seed = seed
        self.acked = {}
        self.lock = threading.Lock()
        self.acked_more = threading.Condition(self.lock)  # notified on each acknowledgement
        self.counter = 0
        self.stopping = threading.Event()
        self.pool = None

    def next_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def run_one(self, worker):
        rng = random.Random(self.seed * 1000 + worker)
        while not self.stopping.is_set():
            n = self.next_number()
            fields, path, files = message(n, rng)
            port = self.ports[n % len(self.ports)]
            try:
                status, _ = fx.http_request(port, "POST", path, self.srv.body(fields), 30)
            except (OSError, IndexError, ValueError):
                time.sleep(0.05)
                continue
            if status == 200:
                with self.lock:
                    self.acked[fields["MID"]] = (int(fields["Cmd"]), files)
                    self.acked_more.notify_all()

    def start(self):
        self.pool = concurrent.futures.ThreadPoolExecutor(self.threads)
        self.futures = [self.pool.submit(self.run_one, w) for w in range(self.threads)]
        return self

    def count(self):
        with self.lock:
            return len(self.acked)

    def wait_acked(self, count, timeout=120):
        with self.acked_more:
            if not self.acked_more.wait_for(lambda: len(self.acked) >= count, timeout):
                raise AssertionError("only %d acknowledged in %d s" % (len(self.acked), timeout))

    def stop(self):
        self.stopping.set()
        for f in self.futures:
            f.result(120)
        self.pool.shutdown()


def check_stored(test, messages, acked):
    """Every acknowledged message stored once, its files byte for byte."""
    by_mid = {}
    for m in messages:
        by_mid.setdefault(m["fields"]["MID"], []).append(m)
    for mid, (cmd, files) in acked.items():
        stored = by_mid.get(mid, [])
        test.assertEqual(len(stored), 1, "MID %s stored %d times" % (mid, len(stored)))
        test.assertEqual(stored[0]["cmd"], cmd)
        test.assertEqual(sorted(stored[0]["files"]), sorted(files))
        for name, data in files.items():
            with open(stored[0]["files"][name], "rb") as f:
                test.assertEqual(f.read(), data, "MID %s %s" % (mid, name))
