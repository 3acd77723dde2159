#!/usr/bin/env python3
"""GetModuleHashStr against hashlib.md5 on files around the 4096-byte block size."""
import hashlib
import os
import random
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
wine_run = os.path.join(here, "..", "..", "tools", "wine-run.sh")
probe = os.path.join(os.environ["BR_BUILD_DIR"], "bin", "module_hash_probe.exe")

sizes = [0, 1, 55, 56, 63, 64, 4095, 4096, 4097, 8192 + 3, 1_000_003]
rng = random.Random(4)
with tempfile.TemporaryDirectory() as tmp:
    paths = []
    for size in sizes:
        path = os.path.join(tmp, f"f{size}.bin")
        with open(path, "wb") as f:
            f.write(bytes(rng.getrandbits(8) for _ in range(size)))
        paths.append(path)
    missing = os.path.join(tmp, "missing.bin")
    args = ["Z:" + p.replace("/", "\\") for p in paths + [missing]]
    out = subprocess.run([wine_run, probe] + args, capture_output=True, timeout=300, check=True)
    got = out.stdout.decode("ascii").split()
    expected = [hashlib.md5(open(p, "rb").read()).hexdigest().upper() for p in paths]
    expected.append(hashlib.md5(b"").hexdigest().upper())
    if got != expected:
        for size, g, e in zip(sizes + ["missing"], got, expected):
            print(f"{size}: got {g} expected {e}")
        sys.exit(1)
print(f"{len(expected)} files match hashlib")
