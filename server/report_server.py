#!/usr/bin/python3
"""Report server for BugReport.exe: receives CMD3/CMD4/CMD5, answers CMD3 from a rules
file, stores every message (SQLite, or PostgreSQL for several servers) with its large
values as files, serves the assist tool and a crash page for the team.

A supervisor process binds the ports, then forks one worker per core; each worker
serves many connections at once, and a worker that dies is replaced. Debian's
python3-psycopg2 and libcrypto are used where present, so start it with
/usr/bin/python3.

  report_server.py --config BUILD/generated/report_server.json --data DIR
      [--database postgresql://...] [--rules RULES.json] [--workers N]
      [--mode normal|refuse|reset|hang|trickle|garbage|portal|error500] [--assist-file PATH]
      [--ready-file FILE] [--port N] [--assist-port N] [--listen ADDRESS]
      [--tls-cert FILE --tls-key FILE] [--symbols DIR]
"""
import argparse
import ctypes
import errno
import json
import os
import resource
import signal
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app.log import log  # noqa: E402
from app.hosts import host_port  # noqa: E402
from app.page_access import PageAccess, load_users  # noqa: E402
from app.reports import Rules  # noqa: E402
from app.rules import load_rules  # noqa: E402
from app.worker import Limits, Worker  # noqa: E402
from store import open_store  # noqa: E402
from store.writer import Writer, WriterClient, writer_address  # noqa: E402
from symbols.symbol_store import SymbolStore  # noqa: E402

MODES = ("normal", "refuse", "reset", "hang", "trickle", "garbage", "portal", "error500")
DEFAULT_ASSIST_PORT = 8080
DEFAULT_MAX_BODY = 32 * 1024 * 1024
DEFAULT_MAX_UNPACKED = 1 << 30
LISTEN_BACKLOG = 4096
PR_SET_PDEATHSIG = 1
# Descriptors a worker keeps for its files, database and pools beyond its connections.
SPARE_DESCRIPTORS = 64




class Context:
    """What a worker needs to answer: settings, the rules and its own store."""

    def __init__(self, **values):
        self.__dict__.update(values)


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Report server")
    ap.add_argument("--config", required=True, help="generated/report_server.json of a build")
    ap.add_argument("--data", required=True, help="folder for reports.db (SQLite) and files/")
    ap.add_argument("--database", help="postgresql://... to keep the rows in PostgreSQL instead of SQLite")
    ap.add_argument("--rules", help="rules JSON: default, by_hash, by_version, by_uin")
    ap.add_argument("--mode", choices=MODES, default="normal")
    ap.add_argument("--assist-file", help="served as /site_media/NuvoTroubleShoot.exe on the assist port")
    ap.add_argument("--ready-file", help="written once the server listens")
    ap.add_argument("--port", type=int, help="report port instead of the build's (0: any free one)")
    ap.add_argument("--assist-port", type=int, help="assist port instead of the build's (0: any free one)")
    ap.add_argument("--listen", default="127.0.0.1", help="address to listen on")
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 1, help="worker processes")
    ap.add_argument("--max-body", type=int, default=DEFAULT_MAX_BODY, help="largest request body in bytes")
    ap.add_argument("--max-unpacked", type=int, default=DEFAULT_MAX_UNPACKED,
                    help="largest unpacked size of a package in bytes")
    ap.add_argument("--max-connections", type=int, default=1000, help="open connections per worker")
    ap.add_argument("--request-timeout", type=float, default=60.0, help="seconds for a whole request")
    ap.add_argument("--trickle-delay", type=float, default=0.2, help="seconds per byte in trickle mode")
    ap.add_argument("--tls-cert", help="PEM certificate: serve HTTPS on every port")
    ap.add_argument("--tls-key", help="PEM private key of --tls-cert")
    ap.add_argument("--symbols", help="symbol store folder (default DATA/symbols)")
    ap.add_argument("--page-users", help="users who may read the page off the loopback address "
                    "(lines name:pbkdf2_sha256$..., from server/app/page_access.py)")
    args = ap.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        ap.error("--tls-cert and --tls-key go together")
    if args.workers < 1:
        ap.error("--workers must be at least 1")
    return args


def ports_of(args, config):
    _, report_port = host_port(config.get("report_host"), 80)
    _, stat_port = host_port(config.get("stat_host"), 80)
    _, assist_port = host_port(config.get("assist_host"), DEFAULT_ASSIST_PORT)
    if args.port is not None:
        if stat_port == report_port:
            stat_port = args.port
        report_port = args.port
    if args.assist_port is not None:
        assist_port = args.assist_port
    return report_port, stat_port, assist_port


class PortBusy(Exception):
    def __init__(self, address, port, error):
        held = " (another program holds it)" if error.errno == errno.EADDRINUSE else ""
        super().__init__("cannot listen on %s port %d: %s%s" % (address, port, error.strerror, held))


def listen(address, port):
    sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, port))
        sock.listen(LISTEN_BACKLOG)
    except OSError as e:
        sock.close()
        raise PortBusy(address, port, e) from None
    sock.setblocking(False)
    return sock


def open_listeners(args, report_port, stat_port, assist_port):
    """-> [(socket, is_assist)], {name: port}. Refusing must mean that nothing answers
    there, not another program's answer: the port is checked, then left closed."""
    listeners, ports = [], {}
    try:
        if args.mode == "refuse":
            listen(args.listen, report_port).close()
        else:
            report = listen(args.listen, report_port)
            listeners.append((report, False))
            ports["report_port"] = report.getsockname()[1]
            if stat_port != report_port:
                stat = listen(args.listen, stat_port)
                listeners.append((stat, False))
                ports["stat_port"] = stat.getsockname()[1]
        if args.assist_file:
            assist = listen(args.listen, assist_port)
            listeners.append((assist, True))
            ports["assist_port"] = assist.getsockname()[1]
    except PortBusy:
        for sock, _ in listeners:
            sock.close()
        raise
    return listeners, ports


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
        except (ValueError, OSError):
            pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def tls_context(args):
    if not args.tls_cert:
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.tls_cert, args.tls_key)
    return ctx


def die_with_parent(parent):
    """A worker must not outlive its supervisor (a kill -9 of it ends them all)."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


def run_writer(args, address, parent):
    die_with_parent(parent)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda signum, frame: stopping.set())
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a terminal's ^C: the supervisor stops us last
    Writer(open_store(args.data, args.database), address, log).serve(stopping)
    os._exit(0)


def wait_for_writer(address, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(address)
            return True
        except OSError:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        finally:
            probe.close()


def run_worker(args, config_key, listeners, tls, limits, parent, page_access, address):
    die_with_parent(parent)
    sys.setswitchinterval(0.0005)  # hand the interpreter on quickly between loop and threads
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    store = open_store(args.data, args.database)
    store.writer = WriterClient(address)
    ctx = Context(cipher_keys={"1": config_key}, ack_key=config_key, mode=args.mode,
                  max_unpacked=args.max_unpacked, trickle_delay=args.trickle_delay,
                  store=store, rules=Rules(args.rules),
                  assist_file=args.assist_file, limits=limits,
                  symbols=SymbolStore(args.symbols or os.path.join(args.data, "symbols")),
                  page_access=page_access)
    Worker(ctx, listeners, tls).run()
    os._exit(0)


def main(argv=None):
    args = parse_args(argv)
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    key = config["cipher_key"].encode("latin-1")
    report_port, stat_port, assist_port = ports_of(args, config)
    try:
        load_rules(args.rules)  # a broken rules file stops the start, not the first report
    except (OSError, ValueError) as e:
        log("bad rules file %s: %s" % (args.rules, e))
        return 2
    try:
        tls = tls_context(args)
    except (OSError, ssl.SSLError) as e:
        log("cannot load the TLS certificate or key: %s" % e)
        return 2
    try:
        page_access = PageAccess(args.listen, load_users(args.page_users) if args.page_users else None)
    except (OSError, ValueError) as e:
        log("cannot load the page users: %s" % e)
        return 2
    try:
        store = open_store(args.data, args.database)
        store.create_schema()
        store.files.sweep_staging()
        store.close()
    except Exception as e:  # no store, no server: say why and stop
        log("cannot open the store: %s" % e)
        return 2

    try:
        listeners, ports = open_listeners(args, report_port, stat_port, assist_port)
    except PortBusy as e:
        log(str(e))
        return 2
    descriptors = raise_descriptor_limit()
    limits = Limits(args.max_body, args.request_timeout, min(10.0, args.request_timeout),
                    max(1, min(args.max_connections, descriptors - SPARE_DESCRIPTORS)))
    return Supervisor(args, key, listeners, tls, limits, ports, page_access).run()


class Supervisor:
    def __init__(self, args, key, listeners, tls, limits, ports, page_access):
        self.args, self.key, self.listeners, self.tls, self.limits = args, key, listeners, tls, limits
        self.page_access = page_access
        self.ports = ports
        self.children = {}
        self.writer_pid = None
        self.address = writer_address(os.urandom(6).hex())
        self.stopping = False

    def fork_worker(self):
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            try:
                run_worker(self.args, self.key, self.listeners, self.tls, self.limits, parent, self.page_access,
                           self.address)
            finally:
                os._exit(1)
        self.children[pid] = time.monotonic()

    def fork_writer(self):
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            try:
                run_writer(self.args, self.address, parent)
            finally:
                os._exit(1)
        self.writer_pid = pid
        return wait_for_writer(self.address)

    def stop(self, signum, frame):
        self.stopping = True

    def run(self):
        args = self.args
        signal.signal(signal.SIGTERM, self.stop)
        signal.signal(signal.SIGINT, self.stop)
        if self.listeners:
            if not self.fork_writer():
                log("the writer process did not start")
                self.shut_down()
                return 2
            for _ in range(args.workers):
                self.fork_worker()
        log("mode %s, data in %s%s, %d worker%s%s, listening on %s %s" % (
            args.mode, os.path.abspath(args.data), " with PostgreSQL" if args.database else "",
            args.workers if self.listeners else 0, "" if args.workers == 1 else "s",
            ", HTTPS" if self.tls else "", args.listen,
            ", ".join("%s %d" % (k, v) for k, v in self.ports.items()) or "(nothing: refusing)"))
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(dict(self.ports, pid=os.getpid(), mode=args.mode, workers=list(self.children),
                               writer=self.writer_pid), f)
            os.replace(tmp, args.ready_file)
        while not self.stopping:
            self.reap()
            time.sleep(0.2)
        self.shut_down()
        log("stopped")
        return 0

    def reap(self):
        while self.children:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid == self.writer_pid:
                if not self.stopping:
                    log("writer %d ended (status %d); starting another" % (pid, status))
                    time.sleep(0.1)
                    self.fork_writer()
                continue
            self.children.pop(pid, None)
            if not self.stopping:
                log("worker %d ended (status %d); starting another" % (pid, status))
                time.sleep(0.1)
                self.fork_worker()

    def shut_down(self):
        self.stop_children()
        if self.writer_pid is not None:  # last: it commits what the workers handed it
            self.children = {self.writer_pid: 0}
            self.stop_children()

    def stop_children(self):
        for pid in list(self.children):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while self.children and time.monotonic() < deadline:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid:
                self.children.pop(pid, None)
            else:
                time.sleep(0.05)
        for pid in list(self.children):
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


if __name__ == "__main__":
    sys.exit(main())
