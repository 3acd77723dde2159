#!/usr/bin/env python3
"""Checks the machine identifier against Linux's own view of the machine: the
processor brand string of /proc/cpuinfo, the address of the network interface the
chosen adapter is named after, and MD5 and the ELF hash computed by hashlib."""
import hashlib
import os
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_RUN = os.path.join(REPO, "tools", "wine-run.sh")
PROBE = os.path.join(os.environ["BR_BUILD_DIR"], "bin", "mid_probe.exe")


def run_probe():
    out = subprocess.run([WINE_RUN, PROBE], capture_output=True, timeout=300, check=True)
    values = {}
    for line in out.stdout.decode("latin-1").splitlines():
        key, sep, value = line.rstrip("\r").partition("=")
        if sep:
            values[key] = value
    return values


def elf_hash(data):
    h = 0
    for b in data:
        h = ((h << 4) + b) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
            h &= ~g & 0xFFFFFFFF
    return h


def main():
    failures = []
    first, second = run_probe(), run_probe()
    print("probe:", first)
    if first != second:
        failures.append("two runs differ: %r / %r" % (first, second))

    digest = hashlib.md5((first["HarddiskID"] + first["CPUTrademark"] + first["MAC"])
                         .encode("latin-1")).digest()
    if int(first["MID"]) != elf_hash(digest):
        failures.append("MID %s, hashlib gives %d" % (first["MID"], elf_hash(digest)))
    if int(first["MID"]) >= 0x10000000:
        failures.append("MID above 28 bits")

    model = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    if model is None:
        print("SKIP cpu: /proc/cpuinfo has no model name")
    elif first["CPUTrademark"].strip() != model:
        failures.append("CPUTrademark %r, /proc/cpuinfo %r" % (first["CPUTrademark"], model))

    iface = os.path.join("/sys/class/net", first["Description"], "address")
    if first["MAC"] and os.path.exists(iface):
        with open(iface) as f:
            linux = f.read().strip().replace(":", "").upper()
        if first["MAC"] != (linux + "0" * 16)[:16]:
            failures.append("MAC %s, %s has %s" % (first["MAC"], iface, linux))
    else:
        print("SKIP mac: no Linux interface named %r" % first["Description"])

    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
