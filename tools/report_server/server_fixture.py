"""Test fixture around the reference report server, and a small client that speaks the
reporter's message format.

    with ReportServer(build_dir, rules={"default": {"nRet": 0, "config": "<C/>"}}) as srv:
        ... crash testhost.exe under Wine ...
        cmd3 = srv.wait_for(3)[0]
        cmd3["fields"]["MID"], cmd3["fields"]["crash_hash"]

Each stored message is {"id", "cmd", "received", "client", "fields"}. "fields" holds
every key/value of the deciphered message as text; "Contact", "Ext3", "Account",
"UserDescription", "AppName", "ModuleName" and "HostName" are given decoded (their UTF-8 text, not the Base64 sent); "detail1"
and "detail2" are not in "fields" but stored as files named by "detail1_file" (the
report text, UTF-8) and "detail2_file" (the ZIP package). The server adds
"crash_hash" (32 hex digits from CrashInfo), "version_text" (AppVer as
major.minor.build) and, for CMD3, "answer_nRet"/"answer_rule" (what it answered).

By default the server runs on the build's report port (tests doing so take the ctest
RESOURCE_LOCK report_server_port); port=0 picks a free port (see .port) for tests that
talk to the server directly.
"""
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "report_server.py")
sys.path.insert(0, HERE)
import messages as codec  # noqa: E402  (the server's own encodings)
import report_server  # noqa: E402


def cipher_key(build_dir):
    with open(os.path.join(build_dir, "generated", "report_server.json"), encoding="utf-8") as f:
        return json.load(f)["cipher_key"].encode("latin-1")


class ReportServer:
    def __init__(self, build_dir, rules=None, mode="normal", assist_file=None, port=None,
                 assist_port=None, data_dir=None, extra_args=(), tls_cert=None, tls_key=None):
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
        if tls_cert or tls_key:
            self.extra_args += ["--tls-cert", tls_cert, "--tls-key", tls_key]
        self.proc = None
        self.port = None
        self.assist_port = None
        self.log_path = os.path.join(self.data_dir, "server.log")

    # -- life cycle
    def start(self, timeout=20):
        ready = os.path.join(self.data_dir, "ready.json")
        if os.path.exists(ready):
            os.unlink(ready)
        args = [sys.executable, SERVER, "--config", self.config, "--data", self.data_dir,
                "--mode", self.mode, "--ready-file", ready] + self.extra_args
        if self.rules_file:
            args += ["--rules", self.rules_file]
        if self.assist_file:
            args += ["--assist-file", self.assist_file]
        if self.port_arg is not None:
            args += ["--port", str(self.port_arg)]
        if self.assist_port_arg is not None:
            args += ["--assist-port", str(self.assist_port_arg)]
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(args, stdout=self._log, stderr=subprocess.STDOUT)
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
        self.port = info.get("report_port")
        if self.port is None:  # refusing: nothing listens, but say where it would
            with open(self.config, encoding="utf-8") as f:
                self.port = self.port_arg or report_server.host_port(json.load(f)["report_host"], 80)[1]
        self.assist_port = info.get("assist_port")
        return self

    def stop(self, kill=False):
        if self.proc is None:
            return
        if kill:
            self.proc.kill()
        else:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc = None
        self._log.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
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
    def messages(self, cmd=None):
        path = os.path.join(self.data_dir, "reports.db")
        if not os.path.exists(path):
            return []
        db = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(path), uri=True, timeout=10)
        try:
            q = "SELECT id, cmd, received, client, fields FROM messages"
            rows = db.execute(q + (" WHERE cmd = ?" if cmd is not None else "") + " ORDER BY id",
                              (cmd,) if cmd is not None else ()).fetchall()
        except sqlite3.OperationalError:  # the server has not created its table yet
            return []
        finally:
            db.close()
        return [{"id": r[0], "cmd": r[1], "received": r[2], "client": r[3], "fields": json.loads(r[4])}
                for r in rows]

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

    def post(self, body, path="/cgi-bin/bugreport", timeout=10):
        """-> (status, body bytes); raw HTTP, so any path and body go."""
        return http_request(self.port, "POST", path, body, timeout)

    def send(self, fields, path="/cgi-bin/bugreport", key_number=1, timeout=10):
        return self.post(self.body(fields, key_number), path, timeout)

    def get(self, path, timeout=10, port=None):
        return http_request(port or self.port, "GET", path, b"", timeout)

    def parse_ack(self, body):
        """CMD3 answer -> (nRet, configuration document text)."""
        return parse_ack(self.key, body)


def http_request(port, method, path, body, timeout):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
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


def hash_of(fields):
    return codec.crash_hash_of(fields["CrashInfo"])
