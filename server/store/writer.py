"""The one process of a server that writes rows: the workers write a message's files
themselves, then hand its row to the writer over a local socket and wait for the
commit. A single writer commits whatever has arrived in one transaction, with no
other thread of its own competing for the interpreter while it holds the database's
write lock, so the lock is held for the time SQLite needs and no longer.

Frames are a 4-byte big-endian length and a JSON object; each answer is
{"id": N, "again": bool} or {"error": text}."""
import json
import os
import selectors
import socket
import struct
import threading

FRAME = struct.Struct(">I")
MAX_FRAME = 4 << 20  # the fields of one message are far smaller
BATCH_LIMIT = 256
CLIENT_TIMEOUT = 120.0


def job_to_wire(job):
    return {"cmd": job.cmd, "client": job.client, "fields": job.fields, "files": sorted(job.files),
            "digest": job.digest, "now": job.now, "staged": job.staged}


class WireJob:
    """A job as the writer sees it: what _add_one reads, and where its answer goes."""

    def __init__(self, data, conn):
        self.cmd = int(data["cmd"])
        self.client = str(data["client"])
        self.fields = dict(data["fields"])
        self.files = {name: None for name in data["files"]}
        self.digest = str(data["digest"])
        self.now = float(data["now"])
        self.staged = data["staged"]
        self.conn = conn
        self.result = None
        self.error = None


# ---- the writer process ------------------------------------------------------------

class Writer:
    def __init__(self, store, address, log):
        self.store = store
        self.address = address
        self.log = log
        self.buffers = {}

    def serve(self, stopping=None):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.address)
        listener.listen(1024)
        listener.setblocking(False)
        sel = selectors.DefaultSelector()
        sel.register(listener, selectors.EVENT_READ)
        while stopping is None or not stopping.is_set():
            jobs = []
            for key, _ in sel.select(0.5):
                if key.fileobj is listener:
                    try:
                        conn, _ = listener.accept()
                    except OSError:
                        continue
                    conn.setblocking(False)
                    self.buffers[conn] = b""
                    sel.register(conn, selectors.EVENT_READ)
                else:
                    jobs += self.read(key.fileobj, sel)
            for start in range(0, len(jobs), BATCH_LIMIT):
                self.commit(jobs[start:start + BATCH_LIMIT])

    def read(self, conn, sel):
        try:
            data = conn.recv(1 << 20)
        except BlockingIOError:
            return []
        except OSError:
            data = b""
        if not data:
            sel.unregister(conn)
            self.buffers.pop(conn, None)
            conn.close()
            return []
        buf = self.buffers[conn] + data
        jobs = []
        while len(buf) >= FRAME.size:
            (length,) = FRAME.unpack_from(buf)
            if length > MAX_FRAME:
                self.log("writer: a frame of %d bytes from a worker; connection closed" % length)
                sel.unregister(conn)
                self.buffers.pop(conn, None)
                conn.close()
                return jobs
            if len(buf) < FRAME.size + length:
                break
            try:
                jobs.append(WireJob(json.loads(buf[FRAME.size:FRAME.size + length]), conn))
            except (ValueError, KeyError, TypeError) as e:
                self.log("writer: a malformed job from a worker: %s" % e)
            buf = buf[FRAME.size + length:]
        self.buffers[conn] = buf
        return jobs

    def commit(self, jobs):
        if not jobs:
            return
        try:
            self.store.commit_batch(jobs)
        except Exception as e:
            if len(jobs) > 1:  # one bad message fails only itself
                for job in jobs:
                    self.commit([job])
                return
            jobs[0].error = "%s" % e
            self.store.files.discard(jobs[0].staged)
        for job in jobs:
            answer = {"error": job.error} if job.error else {"id": job.result[0], "again": job.result[1]}
            payload = json.dumps(answer).encode("ascii")
            try:
                job.conn.setblocking(True)
                job.conn.settimeout(10)
                job.conn.sendall(FRAME.pack(len(payload)) + payload)
                job.conn.setblocking(False)
            except OSError:
                pass  # the worker went away; its client gets no answer and sends again


# ---- the workers' side ---------------------------------------------------------------

class WriterClient:
    """One connection to the writer per thread of a worker."""

    def __init__(self, address):
        self.address = address
        self.local = threading.local()

    def _conn(self):
        conn = getattr(self.local, "conn", None)
        if conn is None:
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            conn.settimeout(CLIENT_TIMEOUT)
            conn.connect(self.address)
            self.local.conn = conn
        return conn

    def submit(self, job):
        payload = json.dumps(job_to_wire(job)).encode("ascii")
        conn = self._conn()
        try:
            conn.sendall(FRAME.pack(len(payload)) + payload)
            head = recv_exactly(conn, FRAME.size)
            (length,) = FRAME.unpack(head)
            if length > MAX_FRAME:
                raise OSError("the writer's answer of %d bytes" % length)
            answer = json.loads(recv_exactly(conn, length))
        except BaseException:
            self.local.conn = None
            conn.close()
            raise
        if "error" in answer:
            raise OSError("the writer could not store the message: %s" % answer["error"])
        return int(answer["id"]), bool(answer["again"])


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise OSError("the writer closed the connection")
        data += chunk
    return data


def writer_address(tag):
    """An abstract socket name: nothing on disk to clean up after a kill -9."""
    return "\0bugreport-writer-%d-%s" % (os.getpid(), tag)
