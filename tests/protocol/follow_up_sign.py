#!/usr/bin/env python3
"""Signing material for the assist-tool tests, made fresh for each run.

follow_up_sign.py BIN PUBLISHER writes into BIN/follow_up_signing/: a test root CA (root.der) for the private Wine
prefix's root store, and the recorder helper in several forms: signed by a publisher
under that root, by the wrong publisher, under a root nobody trusts, altered after
signing, cut short, unsigned, and an HTML error page. No key leaves the folder.
"""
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


def make_signer(out, name, cn, root):
    ext = f"{out}/{name}.ext"
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{out}/{name}.key",
        "-out", f"{out}/{name}.csr", "-subj", f"/CN={cn}")
    run("openssl", "x509", "-req", "-sha256", "-days", "30", "-in", f"{out}/{name}.csr",
        "-CA", f"{out}/{root}.pem", "-CAkey", f"{out}/{root}.key", "-CAcreateserial",
        "-out", f"{out}/{name}.pem", "-extfile", ext)
    with open(f"{out}/{name}.chain.pem", "w") as f:
        for part in (name, root):
            f.write(open(f"{out}/{part}.pem").read())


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
    bin_dir, publisher = sys.argv[1], sys.argv[2]
    out = os.path.join(bin_dir, "follow_up_signing")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    recorder = os.path.join(bin_dir, "follow_up_recorder.exe")

    make_root(out, "root", "Follow-up Test Root")
    make_root(out, "stranger_root", "Follow-up Stranger Root")
    # The publisher's name as its certificate would spell it: capitalised, in a longer name.
    make_signer(out, "publisher", publisher.capitalize() + " Test Publisher", "root")
    make_signer(out, "other", "Other Maker Ltd", "root")
    make_signer(out, "orphan", publisher.capitalize() + " Orphan Publisher", "stranger_root")
    run("openssl", "x509", "-in", f"{out}/root.pem", "-outform", "DER", "-out", f"{out}/root.der")

    sign(out, "publisher", recorder, f"{out}/good.exe")
    sign(out, "other", recorder, f"{out}/wrong_publisher.exe")
    sign(out, "orphan", recorder, f"{out}/untrusted_root.exe")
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
