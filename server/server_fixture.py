"""Test fixture around the report server, and a small client that speaks the
reporter's message format.

    with ReportServer(build_dir, rules={"default": {"nRet": 0, "config": "<C/>"}}) as srv:
        ... crash testhost.exe under Wine ...
        cmd3 = srv.wait_for(3)[0]
        cmd3["fields"]["MID"], cmd3["fields"]["crash_hash"]

Each stored message is {"id", "cmd", "received", "client", "fields", "files"}. "fields"
holds the protocol's keys of the deciphered message as text; "Contact", "Ext3",
"Account", "UserDescription", "AppName", "ModuleName" and "HostName" are given decoded (their UTF-8 text, not the Base64
sent); "detail1" and "detail2" are stored as files, whose paths are given as
"detail1_file" (the report text, UTF-8) and "detail2_file" (the ZIP package) and in
"files". The server adds "crash_hash" (32 hex digits from CrashInfo), "version_text"
(AppVer as major.minor.build) and, for CMD3, "answer_nRet"/"answer_rule" (what it
answered).

By default the server runs on the build's report port (tests doing so take the ctest
RESOURCE_LOCK report_server_port); port=0 picks a free port (see .port) for tests that
talk to the server directly. database="postgresql://..." keeps the rows there;
tls_cert/tls_key make every port HTTPS (the client below then speaks TLS).
"""
import json
import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "report_server.py")
# Debian's interpreter: the one that sees python3-psycopg2 and friends.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
sys.path.insert(0, HERE)
from app.hosts import host_port  # noqa: E402
from payload import messages as codec  # noqa: E402  (the server's own encodings)
from store import open_store  # noqa: E402
from store.sqlite_store import SqliteStore  # noqa: E402


def cipher_key(build_dir):
    with open(os.path.join(build_dir, "generated", "report_server.json"), encoding="utf-8") as f:
        return json.load(f)["cipher_key"].encode("latin-1")




class ReportServer:
    def __init__(self, build_dir, rules=None, mode="normal", assist_file=None, port=None,
                 assist_port=None, data_dir=None, extra_args=(), tls_cert=None, tls_key=None,
                 database=None, workers=2, descriptor_limit=None):
        self.build_dir = os.path.abspath(build_dir)
        self.config = os.path.join(self.build_dir, "generated", "report_server.json")
        self.key = cipher_key(self.build_dir)
        self._own_data = data_dir is None
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="report_server_", dir=self.build_dir)
        self.rules_file = None
        if rules is not None:
            self.set_rules(rules)
        self.mode = mode
        self.assist_file = assist_file
        self.port_arg = port
        self.assist_port_arg = assist_port
        self.extra_args = list(extra_args)
        self.tls_cert = tls_cert
        self.tls_key = tls_key
        self.database = database
        self.workers = workers
        self.descriptor_limit = descriptor_limit
        self.proc = None
        self.port = None
        self.assist_port = None
        self.stat_port = None
        self.log_path = os.path.join(self.data_dir, "server.log")
        self._store = None

    # -- life cycle
    def command(self, ready):
        args = [PYTHON, SERVER, "--config", self.config, "--data", self.data_dir,
                "--mode", self.mode, "--ready-file", ready, "--workers", str(self.workers)]
        if self.rules_file:
            args += ["--rules", self.rules_file]
        if self.assist_file:
            args += ["--assist-file", self.assist_file]
        if self.port_arg is not None:
            args += ["--port", str(self.port_arg)]
        if self.assist_port_arg is not None:
            args += ["--assist-port", str(self.assist_port_arg)]
        if self.tls_cert:
            args += ["--tls-cert", self.tls_cert, "--tls-key", self.tls_key]
        if self.database:
            args += ["--database", self.database]
        return args + self.extra_args

    def start(self, timeout=30):
        # Several servers may share one data folder (and one store): a ready file each.
        ready = os.path.join(self.data_dir, "ready-%d.json" % id(self))
        if os.path.exists(ready):
            os.unlink(ready)
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.command(ready), stdout=self._log, stderr=subprocess.STDOUT,
                                     preexec_fn=self._limit_descriptors if self.descriptor_limit else None)
        deadline = time.monotonic() + timeout
        while not os.path.exists(ready):
            if self.proc.poll() is not None:
                raise RuntimeError("report server ended with %d:\n%s" % (self.proc.returncode, self.log()))
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("report server not ready after %d s:\n%s" % (timeout, self.log()))
            time.sleep(0.05)
        with open(ready, encoding="utf-8") as f:
            info = json.load(f)
        self.workers_pids = info.get("workers", [])
        self.writer_pid = info.get("writer")
        self.port = info.get("report_port")
        self.stat_port = info.get("stat_port", self.port)
        if self.port is None:  # refusing: nothing listens, but say where it would
            with open(self.config, encoding="utf-8") as f:
                self.port = self.port_arg or host_port(json.load(f)["report_host"], 80)[1]
        self.assist_port = info.get("assist_port")
        return self

    def _limit_descriptors(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.descriptor_limit, self.descriptor_limit))

    def stop(self, kill=False):
        if self.proc is None:
            return
        if kill:
            self.proc.kill()
        else:
            self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc = None
        self._log.close()
        if kill:  # the workers and the writer end with their supervisor; wait until they have
            wait_gone(self.workers_pids + ([self.writer_pid] if self.writer_pid else []), 10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if self._store is not None:
            self._store.close()
        if self._own_data and not os.environ.get("BR_KEEP_SERVER_DATA"):
            shutil.rmtree(self.data_dir, ignore_errors=True)

    def set_rules(self, rules):
        """rules: a dict (written to a file the server re-reads when it changes) or a path."""
        if isinstance(rules, str):
            self.rules_file = rules
            return
        path = self.rules_file or os.path.join(self.data_dir, "rules.json")
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(rules, f, ensure_ascii=False)
        os.replace(tmp, path)
        self.rules_file = path

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # -- what was stored
    def store(self):
        if self._store is None:
            if self.database:
                self._store = open_store(self.data_dir, self.database)
            elif os.path.exists(os.path.join(self.data_dir, "reports.db")):
                self._store = SqliteStore(self.data_dir, read_only=True)
        return self._store

    def messages(self, cmd=None):
        store = self.store()
        if store is None:
            return []
        out = []
        for m in store.rows(cmd):
            for name, path in m["files"].items():
                m["fields"][name.split(".")[0] + "_file"] = path
            out.append(m)
        return out

    def wait_for(self, cmd, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            got = self.messages(cmd)
            if len(got) >= count:
                return got
            if time.monotonic() > deadline:
                raise AssertionError("%d CMD%s stored after %s s, wanted %d; server log:\n%s" % (
                    len(got), cmd, timeout, count, self.log()))
            time.sleep(0.1)

    # -- a client in the reporter's format
    def body(self, fields, key_number=1):
        """The request body the reporter would send for these fields (str or bytes)."""
        return b"Key=%d&Data=" % key_number + codec.encrypt_payload(self.key, codec.join_fields(fields))

    def post(self, body, path="/cgi-bin/bugreport", timeout=10, port=None):
        """-> (status, body bytes); raw HTTP, so any path and body go."""
        return http_request(port or self.port, "POST", path, body, timeout, self.tls_cert)

    def send(self, fields, path="/cgi-bin/bugreport", key_number=1, timeout=10):
        port = self.stat_port if path.startswith("/cgi-bin/bugrptex") else self.port
        return self.post(self.body(fields, key_number), path, timeout, port)

    def get(self, path, timeout=10, port=None):
        return http_request(port or self.port, "GET", path, b"", timeout, self.tls_cert)

    def parse_ack(self, body):
        """CMD3 answer -> (nRet, configuration document text)."""
        return parse_ack(self.key, body)


def wait_gone(pids, timeout):
    deadline = time.monotonic() + timeout
    for pid in pids:
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)


def connect(port, timeout, tls_cert=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if not tls_cert:
        return s
    ctx = ssl.create_default_context(cafile=tls_cert)
    ctx.check_hostname = False
    return ctx.wrap_socket(s)


def http_request(port, method, path, body, timeout, tls_cert=None):
    with connect(port, timeout, tls_cert) as s:
        head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: Nuvo Bug Report Tool\r\n"
                "Accept: text/*\r\nContent-Length: %d\r\n\r\n" % (method, path, port, len(body)))
        s.sendall(head.encode("latin-1") + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, rest


def parse_ack(key, body):
    pairs = dict(p.split(b"=", 1) for p in body.split(b"&"))
    pairs = {k.lower(): v for k, v in pairs.items()}
    if pairs.get(b"key") != b"1":
        raise ValueError("answer key is %r" % pairs.get(b"key"))
    inner = dict(p.split(b"=", 1) for p in codec.decrypt_payload(key, pairs[b"data"]).split(b"&"))
    return int(inner[b"nRet"]), codec.url_decode_base64(inner[b"Config"]).decode("utf-8")


def cmd3_fields(**overrides):
    """A complete CMD3 field set as the reporter would send it. "AppName", "ModuleName"
    and "HostName" are given as texts and encoded here, as the reporter encodes them;
    the other text fields are passed already encoded."""
    digest = bytes(range(16))
    fields = {
        "AppName": "testhost", "AppVer": "2031234", "Cmd": "3",
        "CrashInfo": codec.url_encode_base64(digest + b"6789ABCD").decode("ascii"),
        "ErrAdd": "4198400", "Ext1": "0", "Ext2": "0", "LCID": "2052", "MID": "123456789",
        "ModBaseAddr": "4096", "ModuleName": "testhost.exe", "OSBuildNo": "7601", "OSID": "2",
        "OSMajVer": "6", "OSMinVer": "1", "ToolVer": "4.0", "UIN": "10007", "UserAction": "0",
        "Version": "3",
    }
    fields.update(overrides)
    return {k: name_value(k, v) for k, v in fields.items() if v is not None}


NAME_FIELDS = ("AppName", "ModuleName", "HostName")


def name_value(key, value):
    if key not in NAME_FIELDS or isinstance(value, bytes):
        return value
    return codec.url_encode_base64(value.encode("utf-8")).decode("ascii")


def cmd4_fields(detail1=None, detail2=None, **overrides):
    fields = cmd3_fields(Cmd="4", Ext1=None, Ext2=None)
    if detail1 is not None:
        fields["detail1"] = codec.url_encode_base64(detail1.encode("utf-8")).decode("ascii")
    if detail2 is not None:
        fields["detail2"] = codec.url_encode_base64(detail2).decode("ascii")
    fields.update({k: name_value(k, v) for k, v in overrides.items()})
    return {k: v for k, v in fields.items() if v is not None}


def cmd5_fields(**overrides):
    return cmd3_fields(**dict(dict(Cmd="5", CrashInfo=None, ErrAdd=None), **overrides))


def hash_of(fields):
    return codec.crash_hash_of(fields["CrashInfo"])
