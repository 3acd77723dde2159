"""Running the build's Windows programs under Wine from the Python tests and
benchmarks, and reading what they print."""
import os
import subprocess

WINE_RUN = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        "tools", "wine-run.sh")


def win(path):
    """A Linux path as the Windows programs see it (Wine's Z: drive)."""
    return "Z:" + path.replace("/", "\\")


def key_values(text):
    """The first value of each "key=value" line of a program's output."""
    out = {}
    for line in text.splitlines():
        k, sep, v = line.partition("=")
        if sep:
            out.setdefault(k.strip(), v.rstrip("\r"))
    return out


def wine(build, *args, timeout=240):
    """Runs a program of `build` to its end; its output captured."""
    return subprocess.run([WINE_RUN] + list(args), capture_output=True, timeout=timeout,
                          env=dict(os.environ, BR_BUILD_DIR=build))


def wine_popen(build, *args):
    """Starts a program of `build`; its standard output readable, its errors dropped."""
    return subprocess.Popen([WINE_RUN] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, BR_BUILD_DIR=build))
