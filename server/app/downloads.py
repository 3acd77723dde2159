"""What GET serves besides the page: a message's stored files, one package entry, and
on the assist port the assist tool. Paths are the store's own, never a message's;
everything is streamed in bounded steps."""
import os
import re
import zipfile

from payload.package import ACCEPTED_METHODS

STEP = 1 << 16
FILE_PATH = re.compile(r"/files/([0-9]{1,18})/(detail1\.txt|detail2\.zip|entry/([0-9]{1,6}))\Z")
FILE_TYPES = {"detail1.txt": "text/plain; charset=utf-8", "detail2.zip": "application/zip"}


class Download:
    """A body to stream: its length, type, extra headers and a chunk iterator (run on a
    worker thread)."""

    def __init__(self, length, ctype, chunks, extra=None):
        self.length = length
        self.ctype = ctype
        self.chunks = chunks
        self.extra = extra or {}


def file_chunks(path):
    with open(path, "rb") as f:
        while True:
            chunk = f.read(STEP)
            if not chunk:
                return
            yield chunk


def open_file(path, ctype, extra=None):
    size = os.path.getsize(path)
    return Download(size, ctype, file_chunks(path), extra)


def entry_chunks(package, info):
    with zipfile.ZipFile(package) as z, z.open(info) as src:
        sent = 0
        while sent < info.file_size:
            chunk = src.read(min(STEP, info.file_size - sent))
            if not chunk:
                return
            sent += len(chunk)
            yield chunk


def safe_name(name):
    base = os.path.basename(name.replace("\\", "/")) or "entry"
    return "".join(c if c.isascii() and (c.isalnum() or c in "._-") else "_" for c in base)


def stored_file(store, path):
    """-> Download, or (status, reason) when there is none."""
    m = FILE_PATH.match(path)
    if not m:
        return 404, "no such file"
    msg = store.row(int(m.group(1)))
    if msg is None:
        return 404, "no such message"
    files = msg["files"]
    what = m.group(2)
    if what in FILE_TYPES:
        if what not in files:
            return 404, "no such file"
        extra = {"Content-Disposition": 'attachment; filename="report-%d.zip"' % msg["id"]} \
            if what == "detail2.zip" else None
        return open_file(files[what], FILE_TYPES[what], extra)
    if "detail2.zip" not in files:
        return 404, "no such file"
    n = int(m.group(3))
    # The package was checked when it came in: deflated or stored entries within the
    # unpacked limit, so an entry streams with a known, bounded length.
    with zipfile.ZipFile(files["detail2.zip"]) as z:
        infos = z.infolist()
    if n >= len(infos) or infos[n].compress_type not in ACCEPTED_METHODS:
        return 404, "no such entry"
    info = infos[n]
    return Download(info.file_size, "application/octet-stream", entry_chunks(files["detail2.zip"], info),
                    {"Content-Disposition": 'attachment; filename="%s"' % safe_name(info.filename)})
