#!/usr/bin/env python3
"""Opens the dumps the dump test writes of a really crashed victim with winedbg, an
independent reader, and checks that its register dump stands at the crash address the
victim reported and that the backtrace starts in the victim."""
import glob
import os
import re
import subprocess
import sys

build = os.environ["BR_BUILD_DIR"]
repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
wine_run = os.path.join(repo, "tools", "wine-run.sh")
prefix = os.path.join(build, "wineprefix")
test_exe = os.path.join(build, "bin", "analysis_dump_test.exe")

env = dict(os.environ, BR_KEEP_TEMP="1")
before = set(glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp", "brtest_*")))
run = subprocess.run([wine_run, test_exe, "--gtest_filter=DumpTest.EachDumpTypeOpensWithExceptionAndModules"],
                     env=env, capture_output=True, text=True, timeout=300)
if run.returncode != 0:
    print(run.stdout, run.stderr)
    sys.exit("the dump test failed")
after = set(glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp", "brtest_*")))
# Every test process gets a temporary folder of its own, so tests running beside this
# one add folders too: take the one that holds this test's output.
case = "EachDumpTypeOpensWithExceptionAndModules"
new = sorted(d for d in after - before
             if os.path.isfile(os.path.join(d, case, "victim_info.txt")))
if len(new) != 1:
    sys.exit("cannot find the dump test's folder: %r" % new)
folder = os.path.join(new[0], case)

info = {}
with open(os.path.join(folder, "victim_info.txt")) as f:
    for line in f:
        key, _, value = line.strip().partition("=")
        info[key] = int(value, 16)

failures = []
for name in ("victim_20.dmp", "victim_60.dmp", "victim_167.dmp"):
    path = os.path.join(folder, name)
    dbg = subprocess.run(["winedbg", path], input="bt\nquit\n", capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all"))
    out = dbg.stdout
    eip = re.search(r"EIP:([0-9a-f]{8})", out)
    if not eip or int(eip.group(1), 16) != info["address"]:
        failures.append("%s: EIP %s, crash address %08x" % (name, eip and eip.group(1), info["address"]))
    frame0 = re.search(r"=>0 0x([0-9a-f]+) in (\S+)", out)
    if not frame0 or frame0.group(2) != "crash_artefacts_victim":
        failures.append("%s: first frame %s" % (name, frame0 and frame0.group(0)))
    if "pid %04x" % info["pid"] not in out:
        failures.append("%s: winedbg names another process" % name)
    print("%s: winedbg EIP %s, first frame %s" % (name, eip and eip.group(1), frame0 and frame0.group(0)))

subprocess.run(["rm", "-rf", new[0]])
if failures:
    sys.exit("\n".join(failures))
print("winedbg read all three dumps")
