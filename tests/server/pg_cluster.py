"""A private PostgreSQL cluster for one test: initdb in a temporary folder, the server
on a free loopback port, stopped and removed at the end. PostgreSQL refuses to run as
root, so as root the cluster belongs to the "postgres" account the package creates."""
import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile


def pg_bin(name):
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name))
    return found[-1] if found else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrivateCluster:
    def __init__(self, parent):
        self.folder = tempfile.mkdtemp(prefix="pg_cluster_", dir=parent)
        self.data = os.path.join(self.folder, "data")
        self.port = free_port()
        self.started = False
        self.as_user = []
        if os.geteuid() == 0:
            owner = pwd.getpwnam("postgres")
            os.chown(self.folder, owner.pw_uid, owner.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self.user = "postgres" if self.as_user else pwd.getpwuid(os.geteuid()).pw_name

    @property
    def dsn(self):
        return "postgresql://%s@127.0.0.1:%d/postgres" % (self.user, self.port)

    def run(self, *args, timeout=120):
        return subprocess.run(self.as_user + list(args), capture_output=True, timeout=timeout, check=True)

    def start(self):
        if pg_bin("initdb") is None:
            raise RuntimeError("PostgreSQL is not installed: run tools/bootstrap.sh")
        self.run(pg_bin("initdb"), "-D", self.data, "-A", "trust", "-U", self.user, "--no-sync", "-E", "UTF8")
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("listen_addresses = '127.0.0.1'\nport = %d\nunix_socket_directories = '%s'\n"
                    "max_connections = 200\nfsync = on\nsynchronous_commit = on\n" % (self.port, self.folder))
        self.run(pg_bin("pg_ctl"), "-D", self.data, "-l", os.path.join(self.folder, "log"), "-w", "-t", "60", "start")
        self.started = True
        return self

    def stop(self):
        if self.started:
            subprocess.run(self.as_user + [pg_bin("pg_ctl"), "-D", self.data, "-m", "immediate", "-w",
                                           "-t", "60", "stop"], capture_output=True, timeout=90)
            self.started = False
        shutil.rmtree(self.folder, ignore_errors=True)

    def log(self):
        try:
            with open(os.path.join(self.folder, "log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
