"""Modules with their debug information, keyed by name, file size and link time as the
report text's module table prints them; frames of a stored module become function and
source line through binutils' addr2line. The folder names are digests of the key, so
nothing from a report ever names a path."""
import hashlib
import os
import shutil
import subprocess
import threading

from symbols.pe import read_key

ADDR2LINE = "i686-w64-mingw32-addr2line"
ADDR2LINE_TIMEOUT = 20
CACHE_LIMIT = 100000


def key_folder(name, size, stamp):
    return hashlib.sha256(("%s|%d|%s" % (name.lower(), size, stamp)).encode("utf-8")).hexdigest()[:40]


class SymbolStore:
    def __init__(self, root):
        self.root = root
        self.cache = {}
        self.lock = threading.Lock()

    # -- feeding it (the build's upload command)
    def add(self, path):
        """Copies a module in; -> (name, size, stamp)."""
        name, size, stamp, _ = read_key(path)
        folder = os.path.join(self.root, key_folder(name, size, stamp))
        os.makedirs(folder, exist_ok=True)
        tmp = os.path.join(folder, "module.tmp")
        shutil.copyfile(path, tmp)
        with open(tmp, "rb") as f:
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(folder, "module"))
        with open(os.path.join(folder, "key.txt"), "w", encoding="utf-8") as f:
            f.write("%s\n%d\n%s\n" % (name, size, stamp))
        return name, size, stamp

    def lookup(self, name, size, stamp):
        path = os.path.join(self.root, key_folder(name, size, stamp), "module")
        return path if os.path.isfile(path) else None

    # -- reading it
    def symbolicate(self, sig):
        """Fills frame.symbol for the frames of stored modules of a parsed report."""
        by_module = {}
        for frame in sig.frames:
            key = sig.modules.get(frame.module.lower())
            if key is not None:
                by_module.setdefault(key, []).append(frame)
        for key, frames in by_module.items():
            path = self.lookup(*key)
            if path is None:
                continue
            symbols = self.resolve(path, key, sorted({f.offset for f in frames}))
            for f in frames:
                f.symbol = symbols.get(f.offset)

    def resolve(self, path, key, offsets):
        with self.lock:
            known = {o: self.cache[(key, o)] for o in offsets if (key, o) in self.cache}
        missing = [o for o in offsets if o not in known]
        if missing:
            found = run_addr2line(path, missing)
            with self.lock:
                if len(self.cache) > CACHE_LIMIT:
                    self.cache.clear()
                for o in missing:
                    self.cache[(key, o)] = found.get(o)
            known.update(found)
        return {o: s for o, s in known.items() if s}


def run_addr2line(path, offsets):
    """-> {offset: "function at file:line"} for the offsets addr2line knows."""
    try:
        _, _, _, image_base = read_key(path)
        proc = subprocess.run([ADDR2LINE, "-f", "-C", "-e", path] + ["0x%x" % (image_base + o) for o in offsets],
                              capture_output=True, timeout=ADDR2LINE_TIMEOUT, text=True, errors="replace")
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return {}
    lines = proc.stdout.splitlines()
    out = {}
    for n, offset in enumerate(offsets):
        if 2 * n + 1 >= len(lines):
            break
        function, place = lines[2 * n].strip(), lines[2 * n + 1].strip()
        if function == "??" and place.startswith("??"):
            continue
        place = place.split(" (discriminator")[0]
        source, _, line = place.rpartition(":")
        out[offset] = "%s at %s:%s" % (function, os.path.basename(source), line) if source else function
    return out
