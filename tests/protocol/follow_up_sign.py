#!/usr/bin/env python3
"""Signing material for the assist-tool tests, made fresh for each run.

follow_up_sign.py BIN PUBLISHER CRL_BASE writes into BIN/follow_up_signing/: a test root
CA (root.der) for the private Wine prefix's root store, and the recorder helper in
several forms: signed by the publisher under that root, by the wrong publisher and by
look-alikes of its name, by its name under another key, by its name under a certificate
the root has revoked (its CRL, revoked.crl, at a URL under CRL_BASE of this run's own,
so that no CRL or verdict the system cached from another run applies), under a root nobody
trusts, altered after signing, cut short, unsigned, and an HTML error page; and
publisher.pin, the key pin of the publisher's certificate. No key leaves the folder.
"""
import base64
import hashlib
import secrets
import os
import shutil
import struct
import subprocess
import sys


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


def make_root(out, name, cn):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
        "-keyout", f"{out}/{name}.key", "-out", f"{out}/{name}.pem", "-subj", f"/CN={cn}",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def make_signer(out, name, subject, root, crl_url=None):
    ext = f"{out}/{name}.ext"
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
        if crl_url:
            f.write(f"crlDistributionPoints=URI:{crl_url}\n")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{out}/{name}.key",
        "-out", f"{out}/{name}.csr", "-subj", subject)
    run("openssl", "x509", "-req", "-sha256", "-days", "30", "-in", f"{out}/{name}.csr",
        "-CA", f"{out}/{root}.pem", "-CAkey", f"{out}/{root}.key", "-CAcreateserial",
        "-out", f"{out}/{name}.pem", "-extfile", ext)
    with open(f"{out}/{name}.chain.pem", "w") as f:
        for part in (name, root):
            f.write(open(f"{out}/{part}.pem").read())


def revoke(out, name, root):
    """A CRL of `root` (DER, NAME.crl) that lists NAME's certificate as revoked."""
    with open(f"{out}/ca.cnf", "w") as f:
        f.write(f"[ca]\ndefault_ca = test_ca\n[test_ca]\ndatabase = {out}/index.txt\n"
                f"crlnumber = {out}/crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n")
    open(f"{out}/index.txt", "w").close()
    with open(f"{out}/crlnumber", "w") as f:
        f.write("01\n")
    ca = ("-config", f"{out}/ca.cnf", "-keyfile", f"{out}/{root}.key", "-cert", f"{out}/{root}.pem")
    run("openssl", "ca", *ca, "-revoke", f"{out}/{name}.pem")
    run("openssl", "ca", *ca, "-gencrl", "-out", f"{out}/{name}.crl.pem")
    run("openssl", "crl", "-in", f"{out}/{name}.crl.pem", "-outform", "DER", "-out", f"{out}/{name}.crl")


def key_pin(out, name):
    """Base64 of the SHA-256 of the certificate's subject public key info (DER)."""
    pem = subprocess.run(["openssl", "x509", "-in", f"{out}/{name}.pem", "-pubkey", "-noout"],
                         check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pem,
                         check=True, capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")


def sign(out, signer, src, dst):
    run("osslsigncode", "sign", "-certs", f"{out}/{signer}.chain.pem", "-key",
        f"{out}/{signer}.key", "-h", "sha256", "-n", "Trouble shooter", "-in", src, "-out", dst)


def text_section(data):
    """(file offset, size) of the first code section of a PE image."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + opt_size
    for i in range(sections):
        entry = table + 40 * i
        size, offset = struct.unpack_from("<II", data, entry + 16)
        characteristics = struct.unpack_from("<I", data, entry + 36)[0]
        if characteristics & 0x20 and size:
            return offset, size
    raise SystemExit("no code section")


def main():
    bin_dir, publisher, crl_base = sys.argv[1], sys.argv[2], sys.argv[3]
    crl_url = "%srevoked-%s.crl" % (crl_base, secrets.token_hex(8))
    out = os.path.join(bin_dir, "follow_up_signing")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    recorder = os.path.join(bin_dir, "follow_up_recorder.exe")

    make_root(out, "root", "Follow-up Test Root")
    make_root(out, "stranger_root", "Follow-up Stranger Root")
    # The publisher's certificate carries exactly the configured name.
    signers = {
        "good": f"/CN={publisher}",
        "wrong_publisher": "/CN=Other Maker Ltd",
        # Names that hold the publisher's, or differ from it only in letter case.
        "lookalike_contains": f"/CN=Not {publisher} Ltd",
        "lookalike_suffix": f"/CN={publisher}x",
        "lookalike_case": f"/CN={publisher.upper()}",
        "two_names": f"/CN=Other Maker Ltd/CN={publisher}",
        # The right name under a key of its own.
        "other_key": f"/CN={publisher}",
    }
    for name, subject in signers.items():
        make_signer(out, name, subject, "root")
        sign(out, name, recorder, f"{out}/{name}.exe")
    make_signer(out, "revoked", f"/CN={publisher}", "root", crl_url)
    revoke(out, "revoked", "root")
    sign(out, "revoked", recorder, f"{out}/revoked.exe")
    make_signer(out, "orphan", f"/CN={publisher}", "stranger_root")
    sign(out, "orphan", recorder, f"{out}/untrusted_root.exe")
    run("openssl", "x509", "-in", f"{out}/root.pem", "-outform", "DER", "-out", f"{out}/root.der")
    with open(f"{out}/publisher.pin", "w") as f:
        f.write(key_pin(out, "good"))
    shutil.copy(recorder, f"{out}/unsigned.exe")

    good = bytearray(open(f"{out}/good.exe", "rb").read())
    offset, size = text_section(good)
    altered = bytearray(good)
    altered[offset + size // 2] ^= 0xFF
    open(f"{out}/altered.exe", "wb").write(altered)
    open(f"{out}/cut_short.exe", "wb").write(good[: len(good) // 2])
    open(f"{out}/error_page.exe", "wb").write(
        b"<html><head><title>404 Not Found</title></head><body>Not Found</body></html>\n")
    for name in os.listdir(out):
        if name.endswith(".key"):
            os.remove(os.path.join(out, name))
    with open(f"{out}/ready", "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
