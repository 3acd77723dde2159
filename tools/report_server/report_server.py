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
import datetime
import errno
import json
import os
import shutil
import signal
import socket
import sqlite3
import struct
import sys
import threading
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from messages import BadInput, ack_body, decode_message  # noqa: E402
from page import render_page  # noqa: E402
from rules import load_rules, match_rules  # noqa: E402
from store import Store  # noqa: E402

REPORT_PATHS = ("/cgi-bin/bugreport", "/cgi-bin/bugrptex")
ASSIST_PATH = "/site_media/NuvoTroubleShoot.exe"
MODES = ("normal", "refuse", "reset", "hang", "trickle", "garbage")
DEFAULT_ASSIST_PORT = 8080
DEFAULT_MAX_BODY = 32 * 1024 * 1024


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
            cmd, fields, files = decode_message(srv.cipher_keys, body)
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

    def serve_entry(self, package, n):
        """Streamed: an entry may be far larger than the package."""
        with zipfile.ZipFile(package) as z:
            infos = z.infolist()
            if n >= len(infos):
                self.refuse(404, "no such entry")
                return
            info = infos[n]
            name = os.path.basename(info.filename.replace("\\", "/")) or "entry"
            safe = "".join(c if c.isascii() and (c.isalnum() or c in "._-") else "_" for c in name)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(info.file_size))
            self.send_header("Content-Disposition", 'attachment; filename="%s"' % safe)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            if self.command != "HEAD":
                with z.open(info) as src:
                    shutil.copyfileobj(src, self.wfile, 1 << 16)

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
                self.serve_entry(f["detail2_file"], int(parts[2]))
            else:
                self.refuse(404, "no such file")
        except (OSError, zipfile.BadZipFile) as e:
            self.refuse(500, "cannot read the stored file: %s" % e)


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
        try:
            super().__init__(("127.0.0.1", port), ReportHandler)
        except OSError as e:
            raise PortBusy(port, e) from None


class PortBusy(Exception):
    def __init__(self, port, error):
        held = " (another program holds it)" if error.errno == errno.EADDRINUSE else ""
        super().__init__("cannot listen on 127.0.0.1 port %d: %s%s" % (port, error.strerror, held))


def check_nobody_listens(port):
    """Refusing must mean nothing answers there, not another program's answer."""
    Server(port, {}).server_close()


def start_servers(args, state, report_port, stat_port, assist_port, servers, ports):
    if args.mode == "refuse":
        check_nobody_listens(report_port)
    else:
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
    try:
        load_rules(args.rules)  # a broken rules file stops the start, not the first report
    except (OSError, ValueError) as e:
        log("bad rules file %s: %s" % (args.rules, e))
        return 2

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
    try:
        start_servers(args, state, report_port, stat_port, assist_port, servers, ports)
    except PortBusy as e:
        for s in servers:
            s.server_close()
        log(str(e))
        return 2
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
