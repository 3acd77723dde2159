#!/usr/bin/env python3
"""Reference report server for BugReport.exe: receives CMD3/CMD4/CMD5, answers CMD3
from a rules file, stores every message in SQLite with its large values as files
beside it, serves the assist tool and shows what arrived on a web page.

Python 3 standard library only. Listens on 127.0.0.1 only.

  python3 report_server.py --config BUILD/generated/report_server.json --data DIR
      [--rules RULES.json] [--mode normal|refuse|reset|hang|trickle|garbage]
      [--assist-file PATH] [--ready-file FILE] [--port N] [--assist-port N]
"""
import argparse
import base64
import binascii
import datetime
import html
import io
import json
import os
import shutil
import signal
import socket
import sqlite3
import struct
import sys
import threading
import time
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPORT_PATHS = ("/cgi-bin/bugreport", "/cgi-bin/bugrptex")
ASSIST_PATH = "/site_media/NuvoTroubleShoot.exe"
MODES = ("normal", "refuse", "reset", "hang", "trickle", "garbage")
DEFAULT_ASSIST_PORT = 8080
DEFAULT_MAX_BODY = 32 * 1024 * 1024
# The answer when the rules name nothing: details wanted, no offers.
DEFAULT_ANSWER = {"nRet": 0, "config": '<?xml version="1.0" encoding="utf-8"?><Config></Config>'}

# Fields every message of a kind carries; a message without one of them is refused.
REQUIRED = {
    3: ("AppName", "AppVer", "Cmd", "CrashInfo", "ErrAdd", "Ext1", "Ext2", "LCID", "MID",
        "ModBaseAddr", "ModuleName", "OSBuildNo", "OSID", "OSMajVer", "OSMinVer", "ToolVer",
        "UIN", "UserAction", "Version"),
    4: ("AppName", "AppVer", "Cmd", "CrashInfo", "ErrAdd", "LCID", "MID", "ModBaseAddr",
        "ModuleName", "OSBuildNo", "OSID", "OSMajVer", "OSMinVer", "ToolVer", "UIN",
        "UserAction", "Version"),
    5: ("AppName", "AppVer", "Cmd", "MID", "ToolVer", "UIN", "Version"),
}
# Values the reporter wraps in URL-encoded Base64 of UTF-8 text; stored decoded.
TEXT_FIELDS = ("Contact", "Ext3", "Account", "UserDescription")
URL_SAFE = b"-_.!~*'()"


# ---- Payload encodings (the reporter's recipe, byte for byte) ------------------------

def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + key[i % len(key)] + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
    x = y = 0
    out = bytearray(len(data))
    for n, b in enumerate(data):
        x = (x + 1) & 0xFF
        sx = s[x]
        y = (y + sx) & 0xFF
        sy = s[y]
        s[x], s[y] = sy, sx
        out[n] = b ^ s[(sx + sy) & 0xFF]
    return bytes(out)


def url_encode(data):
    return urllib.parse.quote_from_bytes(data, safe=URL_SAFE).encode("ascii")


def url_decode(data):
    """Only upper-case hex escapes are decoded, as the reporter does."""
    out = bytearray()
    i, n = 0, len(data)
    hexdigits = b"0123456789ABCDEF"
    while i < n:
        c = data[i]
        if c == 0x25 and n - i > 2 and data[i + 1] in hexdigits and data[i + 2] in hexdigits:
            out.append(int(data[i + 1:i + 3], 16))
            i += 3
            continue
        out.append(c)
        i += 1
    return bytes(out)


def url_encode_base64(data):
    return url_encode(base64.b64encode(data))


class BadInput(Exception):
    """Refused input: an HTTP status and the text of the log line."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


def url_decode_base64(text, what="value"):
    """Strict: anything but well-formed Base64 (a blank standing for "+") is refused."""
    raw = url_decode(text).replace(b" ", b"+")
    try:
        return base64.b64decode(raw, validate=True)
    except (binascii.Error, ValueError):
        raise BadInput(400, "broken Base64 in %s" % what)


def encrypt_payload(key, plain):
    return url_encode_base64(rc4(key, plain))


def decrypt_payload(key, text, what="Data"):
    plain = rc4(key, url_decode_base64(text, what))
    return plain.split(b"\0", 1)[0]


def join_fields(fields):
    """Message text: pairs in ascending byte order of the keys, as the reporter writes them."""
    items = sorted(((k.encode("utf-8") if isinstance(k, str) else k,
                     v.encode("utf-8") if isinstance(v, str) else v) for k, v in fields.items()))
    return b"&".join(k + b"=" + v for k, v in items)


def split_fields(text):
    """Pairs of a message text. A piece without "=" belongs to the value before it (a
    value such as an application name may hold an unescaped "&")."""
    fields = {}
    last = None
    for piece in text.split(b"&"):
        if b"=" in piece:
            k, v = piece.split(b"=", 1)
            last = k.decode("utf-8", "replace")
            fields[last] = v
        elif last is not None:
            fields[last] += b"&" + piece
        elif piece:
            raise BadInput(400, "message text does not start with a pair")
    return fields


def ack_body(key_bytes, n_ret, config_text):
    inner = b"nRet=%d&Config=" % n_ret + url_encode_base64(config_text.encode("utf-8"))
    return b"key=1&data=" + encrypt_payload(key_bytes, inner)


def version_text(app_ver):
    v = int(app_ver) & 0xFFFFFFFF
    return "%d.%02d.%04d" % (v // 1000000, (v // 10000) % 100, v % 10000)


def crash_hash_of(crash_info):
    """The 32 hex digits the CrashInfo token starts with (its first 16 bytes), or ""."""
    try:
        raw = url_decode_base64(crash_info.encode("ascii"), "CrashInfo")
    except (BadInput, UnicodeEncodeError):
        return ""
    if len(raw) < 16:
        return ""
    return raw[:16].hex().upper()


# ---- Rules ---------------------------------------------------------------------------

def check_answer(answer, where):
    if not isinstance(answer, dict) or answer.get("nRet") not in (0, 1, 2):
        raise ValueError("%s: an answer is {\"nRet\": 0|1|2, \"config\": \"...\"}" % where)
    if not isinstance(answer.get("config", ""), str):
        raise ValueError("%s: \"config\" must be a text" % where)
    return {"nRet": answer["nRet"], "config": answer.get("config", "")}


def load_rules(path):
    if not path:
        return {"default": dict(DEFAULT_ANSWER), "by_hash": {}, "by_version": {}, "by_uin": {}}
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict):
        raise ValueError("rules: the top level must be an object")
    rules = {"default": check_answer(data.get("default", DEFAULT_ANSWER), "default")}
    for table in ("by_hash", "by_version", "by_uin"):
        entries = data.get(table, {})
        if not isinstance(entries, dict):
            raise ValueError("rules: %s must be an object" % table)
        rules[table] = {(k.upper() if table == "by_hash" else str(k)): check_answer(v, "%s[%s]" % (table, k))
                        for k, v in entries.items()}
    return rules


def match_rules(rules, fields):
    """First match wins: crash hash, account, version (as text or number), default."""
    h = fields.get("crash_hash", "")
    if h and h in rules["by_hash"]:
        return rules["by_hash"][h], "hash"
    uin = fields.get("UIN", "")
    if uin in rules["by_uin"]:
        return rules["by_uin"][uin], "uin"
    ver = fields.get("AppVer", "")
    for candidate in (fields.get("version_text", ""), ver):
        if candidate and candidate in rules["by_version"]:
            return rules["by_version"][candidate], "version"
    return rules["default"], "default"


# ---- Storage -------------------------------------------------------------------------

def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_durably(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fsync_dir(os.path.dirname(path))


class Store:
    """One SQLite connection behind a lock; a message is answered only after its row is
    committed and its files are on disk."""

    def __init__(self, data_dir):
        self.data_dir = os.path.abspath(data_dir)
        self.files_dir = os.path.join(self.data_dir, "files")
        os.makedirs(self.files_dir, exist_ok=True)
        self.lock = threading.Lock()
        self.db = sqlite3.connect(os.path.join(self.data_dir, "reports.db"), check_same_thread=False,
                                  isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY, cmd INTEGER, "
                        "received REAL, client TEXT, fields TEXT)")

    def add(self, cmd, client, fields, files):
        """files: {name: bytes}, written as files/<id>/<name>; their paths go into fields
        as "<stem>_file"."""
        with self.lock:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                cur = self.db.execute("INSERT INTO messages(cmd, received, client, fields) VALUES (?, ?, ?, ?)",
                                      (cmd, time.time(), client, "{}"))
                msg_id = cur.lastrowid
                folder = os.path.join(self.files_dir, str(msg_id))
                # A folder of this id left by a message that never committed is stale.
                shutil.rmtree(folder, ignore_errors=True)
                if files:
                    os.makedirs(folder)
                    fsync_dir(self.files_dir)
                    for name, data in files.items():
                        path = os.path.join(folder, name)
                        write_durably(path, data)
                        fields[name.split(".")[0] + "_file"] = path
                self.db.execute("UPDATE messages SET fields = ? WHERE id = ?",
                                (json.dumps(fields, ensure_ascii=False), msg_id))
                self.db.execute("COMMIT")
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
            return msg_id

    def rows(self, limit=2000):
        with self.lock:
            cur = self.db.execute("SELECT id, cmd, received, client, fields FROM messages "
                                  "ORDER BY id DESC LIMIT ?", (limit,))
            out = []
            for msg_id, cmd, received, client, fields in cur.fetchall():
                out.append({"id": msg_id, "cmd": cmd, "received": received, "client": client,
                            "fields": json.loads(fields)})
            return out

    def row(self, msg_id):
        with self.lock:
            r = self.db.execute("SELECT id, cmd, received, client, fields FROM messages WHERE id = ?",
                                (msg_id,)).fetchone()
        if r is None:
            return None
        return {"id": r[0], "cmd": r[1], "received": r[2], "client": r[3], "fields": json.loads(r[4])}


# ---- Decoding a message --------------------------------------------------------------

def parse_form(body):
    form = {}
    for piece in body.split(b"&"):
        if b"=" not in piece:
            continue
        k, v = piece.split(b"=", 1)
        form[k.decode("latin-1")] = v
    return form


def decode_message(server, body):
    """-> (cmd, fields, files) or raises BadInput."""
    form = parse_form(body)
    if "Key" not in form or "Data" not in form:
        raise BadInput(400, "missing field %s in the request body" % ("Key" if "Key" not in form else "Data"))
    key_text = form["Key"].decode("latin-1")
    key = server.cipher_keys.get(key_text)
    if key is None:
        raise BadInput(400, "unknown key %r" % key_text[:20])
    if not form["Data"]:
        raise BadInput(400, "empty Data")
    plain = decrypt_payload(key, form["Data"])
    raw = split_fields(plain)
    cmd_text = raw.get("Cmd", b"").decode("latin-1")
    if not cmd_text:
        raise BadInput(400, "missing field Cmd (the text does not decipher to a message)")
    if not cmd_text.isdigit() or int(cmd_text) not in REQUIRED:
        raise BadInput(400, "unknown Cmd %r" % cmd_text[:20])
    cmd = int(cmd_text)
    for name in REQUIRED[cmd]:
        if name not in raw:
            raise BadInput(400, "missing field %s in CMD%d" % (name, cmd))
    fields, files = {}, {}
    for name, value in raw.items():
        if name == "detail1":
            files["detail1.txt"] = url_decode_base64(value, "detail1") if value else b""
        elif name == "detail2":
            package = url_decode_base64(value, "detail2")
            try:
                with zipfile.ZipFile(io.BytesIO(package)) as z:
                    bad = z.testzip()
            except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, ValueError,
                    EOFError, OSError, struct.error) as e:
                raise BadInput(400, "detail2 is not a ZIP that opens: %s" % e)
            if bad is not None:
                raise BadInput(400, "detail2 entry %r fails its CRC" % bad)
            files["detail2.zip"] = package
        elif name in TEXT_FIELDS:
            fields[name] = url_decode_base64(value, name).decode("utf-8", "replace")
        else:
            fields[name] = value.decode("utf-8", "replace")
    if "CrashInfo" in fields:
        fields["crash_hash"] = crash_hash_of(fields["CrashInfo"])
    if fields.get("AppVer", "").isdigit():
        fields["version_text"] = version_text(fields["AppVer"])
    return cmd, fields, files


# ---- HTTP ------------------------------------------------------------------------------

def fmt_time(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


LOG_LOCK = threading.Lock()


def log(text):
    line = "%s report_server: %s\n" % (datetime.datetime.now(datetime.timezone.utc).strftime("%H:%M:%S.%f")[:-3], text)
    with LOG_LOCK:
        sys.stderr.write(line)
        sys.stderr.flush()


class ReportHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ReportServer/1"
    timeout = 60  # a client that stops sending mid-request does not hold a thread for ever

    def log_message(self, fmt, *args):
        log("%s %s" % (self.client_address[0], fmt % args))

    def send_body(self, status, body, ctype="text/plain; charset=utf-8", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def refuse(self, status, reason):
        log("refused %d from %s on %s: %s" % (status, self.client_address[0], self.path, reason))
        self.send_body(status, ("%d %s\n" % (status, reason)).encode("utf-8"))

    def route(self):
        path = urllib.parse.unquote(self.path.split("?", 1)[0])
        return path.rstrip(" ")  # the reporter's URL ends in a blank, sent as "%20"

    # -- POST: the report messages
    def do_POST(self):
        srv = self.server
        path = self.route()
        if path not in REPORT_PATHS:
            self.refuse(404, "no such path")
            return
        length_text = self.headers.get("Content-Length")
        if length_text is None or not length_text.strip().isdigit():
            self.refuse(411, "no Content-Length")
            return
        length = int(length_text)
        if length > srv.max_body:
            self.refuse(413, "body of %d bytes is over the limit of %d" % (length, srv.max_body))
            return
        body = self.rfile.read(length)
        if len(body) != length:
            log("client %s closed after %d of %d bytes" % (self.client_address[0], len(body), length))
            self.close_connection = True
            return
        if srv.mode == "reset":
            log("mode reset: resetting the connection of %s" % self.client_address[0])
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        try:
            cmd, fields, files = decode_message(srv, body)
        except BadInput as e:
            self.refuse(e.status, e.reason)
            return
        if cmd == 3:
            try:
                rules = srv.current_rules()
            except (OSError, ValueError) as e:
                log("rules file unusable, answering the default: %s" % e)
                rules = load_rules(None)
            answer, by = match_rules(rules, fields)
            fields["answer_nRet"] = answer["nRet"]
            fields["answer_rule"] = by
            reply = ack_body(srv.ack_key, answer["nRet"], answer["config"])
        else:
            reply = b"OK"
        try:
            msg_id = srv.store.add(cmd, self.client_address[0], fields, files)
        except (OSError, sqlite3.Error) as e:
            self.refuse(500, "cannot store the message: %s" % e)
            return
        log("stored CMD%d as message %d from %s (%d bytes%s)" % (
            cmd, msg_id, self.client_address[0], length,
            ", answer nRet=%d by %s" % (fields["answer_nRet"], fields["answer_rule"]) if cmd == 3 else ""))
        self.answer_in_mode(reply)

    def answer_in_mode(self, reply):
        srv = self.server
        if srv.mode == "hang":
            log("mode hang: holding the connection of %s unanswered" % self.client_address[0])
            srv.stopping.wait(600)
            self.close_connection = True
            return
        if srv.mode == "garbage":
            reply = os.urandom(200) + b"&key=&&data==%%ZZ\0" + os.urandom(50)
        if srv.mode != "trickle":
            self.send_body(200, reply)
            return
        head = ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                "Connection: close\r\n\r\n" % len(reply)).encode("ascii")
        log("mode trickle: %d bytes, one each %.2f s" % (len(head) + len(reply), srv.trickle_delay))
        try:
            for b in head + reply:
                if srv.stopping.wait(srv.trickle_delay):
                    break
                self.connection.sendall(bytes([b]))
        except OSError as e:
            log("mode trickle: client %s went away: %s" % (self.client_address[0], e))
        self.close_connection = True

    # -- GET: the page, the files and (on the assist port) the assist tool
    def do_GET(self):
        srv = self.server
        path = self.route()
        if srv.is_assist:
            self.serve_assist(path)
            return
        if path == "/":
            self.send_body(200, render_page(srv.store).encode("utf-8"), "text/html; charset=utf-8")
        elif path.startswith("/files/"):
            self.serve_file(path)
        elif path in REPORT_PATHS:
            self.refuse(405, "the report paths take POST")
        else:
            self.refuse(404, "no such page")

    def do_HEAD(self):
        self.do_GET()

    def serve_assist(self, path):
        srv = self.server
        if path != ASSIST_PATH:
            self.refuse(404, "no such file")
            return
        try:
            with open(srv.assist_file, "rb") as f:
                data = f.read()
        except OSError as e:
            self.refuse(404, "assist tool unavailable: %s" % e.strerror)
            return
        log("assist tool (%d bytes) to %s" % (len(data), self.client_address[0]))
        self.send_body(200, data, "application/octet-stream")

    def serve_file(self, path):
        """/files/<id>/detail1.txt, /files/<id>/detail2.zip, /files/<id>/entry/<n>: the
        package's n-th entry."""
        parts = path.split("/")[2:]
        if len(parts) < 2 or not parts[0].isdigit():
            self.refuse(404, "no such file")
            return
        msg = self.server.store.row(int(parts[0]))
        if msg is None:
            self.refuse(404, "no such message")
            return
        f = msg["fields"]
        try:
            if parts[1:] == ["detail1.txt"] and "detail1_file" in f:
                with open(f["detail1_file"], "rb") as fh:
                    self.send_body(200, fh.read(), "text/plain; charset=utf-8")
            elif parts[1:] == ["detail2.zip"] and "detail2_file" in f:
                with open(f["detail2_file"], "rb") as fh:
                    self.send_body(200, fh.read(), "application/zip",
                                   {"Content-Disposition": 'attachment; filename="report-%d.zip"' % msg["id"]})
            elif len(parts) == 3 and parts[1] == "entry" and parts[2].isdigit() and "detail2_file" in f:
                with zipfile.ZipFile(f["detail2_file"]) as z:
                    infos = z.infolist()
                    n = int(parts[2])
                    if n >= len(infos):
                        self.refuse(404, "no such entry")
                        return
                    data = z.read(infos[n])
                name = os.path.basename(infos[n].filename.replace("\\", "/")) or "entry"
                safe = "".join(c if c.isascii() and (c.isalnum() or c in "._-") else "_" for c in name)
                self.send_body(200, data, "application/octet-stream",
                               {"Content-Disposition": 'attachment; filename="%s"' % safe})
            else:
                self.refuse(404, "no such file")
        except (OSError, zipfile.BadZipFile) as e:
            self.refuse(500, "cannot read the stored file: %s" % e)


# ---- The page ----------------------------------------------------------------------

PAGE_STYLE = """
body{font-family:sans-serif;margin:16px;color:#222}
h1{font-size:20px} h2{font-size:16px;margin-top:28px;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:6px 0} td,th{border:1px solid #ccc;padding:3px 8px;
text-align:left;vertical-align:top;font-size:13px} th{background:#eef}
code,pre{font-family:monospace;font-size:12px} pre{background:#f6f6f6;padding:6px;
max-height:300px;overflow:auto;white-space:pre-wrap}
.msg{margin:10px 0 10px 16px;padding:6px;border-left:3px solid #99c}
.fields td:first-child{color:#555}
"""


def esc(value):
    return html.escape(str(value), quote=True)


def render_page(store):
    rows = store.rows()
    groups = {}
    others = []
    for m in rows:
        h = m["fields"].get("crash_hash")
        if m["cmd"] in (3, 4) and h is not None:
            groups.setdefault(h, []).append(m)
        else:
            others.append(m)
    order = sorted(groups, key=lambda h: max(m["received"] for m in groups[h]), reverse=True)
    out = ["<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Crash reports</title>",
           "<style>%s</style></head><body>" % PAGE_STYLE,
           "<h1>Crash reports: %d messages, %d crash hashes</h1>" % (len(rows), len(groups))]
    out.append("<table><tr><th>crash hash</th><th>CMD3</th><th>CMD4</th><th>versions</th>"
               "<th>application</th><th>module</th><th>last received</th></tr>")
    for h in order:
        ms = groups[h]
        versions = sorted({m["fields"].get("version_text", m["fields"].get("AppVer", "")) for m in ms})
        modules = sorted({m["fields"].get("ModuleName", "") for m in ms})
        apps = sorted({m["fields"].get("AppName", "") for m in ms})
        out.append("<tr><td><a href=\"#h%s\"><code>%s</code></a></td><td>%d</td><td>%d</td><td>%s</td>"
                   "<td>%s</td><td>%s</td><td>%s</td></tr>" % (
                       esc(h), esc(h or "(none)"), sum(m["cmd"] == 3 for m in ms),
                       sum(m["cmd"] == 4 for m in ms), esc(", ".join(versions)), esc(", ".join(apps)),
                       esc(", ".join(modules)), esc(fmt_time(max(m["received"] for m in ms)))))
    out.append("</table>")
    for h in order:
        out.append("<h2 id=\"h%s\">Crash <code>%s</code></h2>" % (esc(h), esc(h or "(none)")))
        for m in groups[h][:20]:
            out.append(render_message(m))
    if others:
        out.append("<h2>Other messages</h2>")
        for m in others[:50]:
            out.append(render_message(m))
    out.append("</body></html>")
    return "".join(out)


def render_message(m):
    f = m["fields"]
    out = ["<div class=\"msg\"><b>message %d: CMD%d</b> from %s at %s" % (
        m["id"], m["cmd"], esc(m["client"]), esc(fmt_time(m["received"])))]
    out.append("<table class=\"fields\">")
    for k in sorted(f):
        if k.endswith("_file"):
            continue
        out.append("<tr><td>%s</td><td><code>%s</code></td></tr>" % (esc(k), esc(f[k])))
    out.append("</table>")
    if "detail1_file" in f:
        try:
            with open(f["detail1_file"], "rb") as fh:
                text = fh.read(200000).decode("utf-8", "replace").lstrip("\ufeff")
        except OSError as e:
            text = "(cannot read: %s)" % e
        out.append("<details><summary>report text (<a href=\"/files/%d/detail1.txt\">detail1.txt</a>)"
                   "</summary><pre>%s</pre></details>" % (m["id"], esc(text)))
    if "detail2_file" in f:
        out.append("<div>package <a href=\"/files/%d/detail2.zip\">detail2.zip</a>:</div>" % m["id"])
        try:
            with zipfile.ZipFile(f["detail2_file"]) as z:
                out.append("<table><tr><th>entry</th><th>size</th><th>packed</th></tr>")
                for n, info in enumerate(z.infolist()[:200]):
                    out.append("<tr><td><a href=\"/files/%d/entry/%d\">%s</a></td><td>%d</td><td>%d</td></tr>" % (
                        m["id"], n, esc(info.filename), info.file_size, info.compress_size))
                out.append("</table>")
        except (OSError, zipfile.BadZipFile) as e:
            out.append("<div>(cannot open: %s)</div>" % esc(e))
    out.append("</div>")
    return "".join(out)


# ---- Start-up ------------------------------------------------------------------------

def host_port(text, default):
    text = (text or "").strip()
    if ":" in text:
        host, port = text.rsplit(":", 1)
        return host, int(port) if port.isdigit() else default
    return text, default


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, port, state, is_assist=False):
        self.__dict__.update(state)
        self.is_assist = is_assist
        super().__init__(("127.0.0.1", port), ReportHandler)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Reference report server (loopback only)")
    ap.add_argument("--config", required=True, help="generated/report_server.json of a build")
    ap.add_argument("--data", required=True, help="folder for reports.db and files/")
    ap.add_argument("--rules", help="rules JSON: default, by_hash, by_version, by_uin")
    ap.add_argument("--mode", choices=MODES, default="normal")
    ap.add_argument("--assist-file", help="served as %s on the assist port" % ASSIST_PATH)
    ap.add_argument("--ready-file", help="written once the server listens")
    ap.add_argument("--port", type=int, help="report port instead of the build's (0: any free one)")
    ap.add_argument("--assist-port", type=int, help="assist port instead of the build's (0: any free one)")
    ap.add_argument("--max-body", type=int, default=DEFAULT_MAX_BODY, help="largest request body in bytes")
    ap.add_argument("--trickle-delay", type=float, default=0.2, help="seconds per byte in trickle mode")
    args = ap.parse_args(argv)

    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    key = config["cipher_key"].encode("latin-1")
    _, report_port = host_port(config.get("report_host"), 80)
    _, stat_port = host_port(config.get("stat_host"), 80)
    _, assist_port = host_port(config.get("assist_host"), DEFAULT_ASSIST_PORT)
    if args.port is not None:
        if stat_port == report_port:
            stat_port = args.port
        report_port = args.port
    if args.assist_port is not None:
        assist_port = args.assist_port
    load_rules(args.rules)  # a broken rules file stops the start, not the first report

    rules_cache = {"stamp": None, "rules": None}
    rules_lock = threading.Lock()

    def current_rules():
        # Re-read when the file changed, so tests and adopters can change answers live.
        with rules_lock:
            stamp = None
            if args.rules:
                st = os.stat(args.rules)
                stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
            if rules_cache["rules"] is None or stamp != rules_cache["stamp"]:
                rules_cache["rules"] = load_rules(args.rules)
                rules_cache["stamp"] = stamp
            return rules_cache["rules"]

    stopping = threading.Event()
    state = {
        "cipher_keys": {"1": key}, "ack_key": key, "mode": args.mode, "max_body": args.max_body,
        "trickle_delay": args.trickle_delay, "store": Store(args.data), "stopping": stopping,
        "assist_file": args.assist_file, "current_rules": current_rules,
    }
    servers = []
    ports = {}
    if args.mode != "refuse":
        report = Server(report_port, state)
        servers.append(report)
        ports["report_port"] = report.server_address[1]
        if stat_port != report_port:
            stat = Server(stat_port, state)
            servers.append(stat)
            ports["stat_port"] = stat.server_address[1]
    if args.assist_file:
        assist = Server(assist_port, state, is_assist=True)
        servers.append(assist)
        ports["assist_port"] = assist.server_address[1]
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for s in servers]
    for t in threads:
        t.start()

    def stop(signum, frame):
        stopping.set()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    log("mode %s, data in %s, listening on 127.0.0.1 %s" % (
        args.mode, os.path.abspath(args.data),
        ", ".join("%s %d" % (k, v) for k, v in ports.items()) or "(nothing: refusing)"))
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(dict(ports, pid=os.getpid(), mode=args.mode), f)
        os.replace(tmp, args.ready_file)
    while not stopping.wait(0.5):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
