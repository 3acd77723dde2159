"""Who may read the crash page and the stored files: they hold accounts, machine ids,
contacts and dumps. On the loopback address anyone local may; elsewhere only the users
of --page-users, by HTTP Basic login (send it through TLS), whose file keeps salted
PBKDF2 digests, never passwords:

    name:pbkdf2_sha256$<iterations>$<salt hex>$<digest hex>

`python3 server/app/page_access.py NAME` reads a password and prints such a line."""
import base64
import binascii
import hashlib
import hmac
import ipaddress
import os
import sys

ITERATIONS = 200000
REALM = 'Basic realm="crash reports", charset="UTF-8"'


def digest_line(name, password, salt=None, iterations=ITERATIONS):
    salt = salt or os.urandom(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations)
    return "%s:pbkdf2_sha256$%d$%s$%s" % (name, iterations, salt.hex(), digest.hex())


def load_users(path):
    """-> {name: (iterations, salt, digest)}; raises ValueError on a malformed line."""
    users = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, _, spec = line.partition(":")
            parts = spec.split("$")
            if not name or len(parts) != 4 or parts[0] != "pbkdf2_sha256" or not parts[1].isdigit():
                raise ValueError("%s line %d is not name:pbkdf2_sha256$iterations$salt$digest" % (path, number))
            try:
                users[name] = (int(parts[1]), bytes.fromhex(parts[2]), bytes.fromhex(parts[3]))
            except ValueError:
                raise ValueError("%s line %d: salt or digest is not hex" % (path, number))
    return users


def is_loopback(address):
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return address == "localhost"


class PageAccess:
    def __init__(self, listen_address, users=None):
        self.open = users is None and is_loopback(listen_address)
        self.users = users or {}
        self.known = {}  # header value -> name, so that a login costs one PBKDF2 per process

    def check(self, authorization):
        """-> None when allowed, else (status, reason, extra headers)."""
        if self.open:
            return None
        if not self.users:
            return 403, "the page is served off the loopback address only with --page-users", {}
        if authorization and authorization in self.known:
            return None
        name = self.login(authorization)
        if name is None:
            return 401, "login needed", {"WWW-Authenticate": REALM}
        if len(self.known) < 1000:
            self.known[authorization] = name
        return None

    def login(self, authorization):
        scheme, _, token = (authorization or "").partition(" ")
        if scheme.lower() != "basic" or len(token) > 1000:
            return None
        try:
            name, sep, password = base64.b64decode(token, validate=True).decode("utf-8").partition(":")
        except (binascii.Error, UnicodeDecodeError):
            return None
        user = self.users.get(name)
        if not sep or user is None:
            return None
        iterations, salt, digest = user
        got = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations)
        return name if hmac.compare_digest(got, digest) else None


if __name__ == "__main__":
    import getpass
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(1)
    print(digest_line(sys.argv[1], getpass.getpass("password for %s: " % sys.argv[1])))
