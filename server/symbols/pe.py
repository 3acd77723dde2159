"""The few fields of a PE image the symbol store keys on, read as the reporter's
module table prints them: file size and link time stamp; and its preferred base, where
the debug information's addresses start."""
import datetime
import os
import struct


def stamp_text(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S GMT")


def read_key(path):
    """-> (base name, file size, stamp text, image base) or raises ValueError."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        dos = f.read(64)
        if len(dos) != 64 or dos[:2] != b"MZ":
            raise ValueError("%s is not a PE image" % path)
        (pe_offset,) = struct.unpack_from("<I", dos, 60)
        f.seek(pe_offset)
        head = f.read(24 + 32)
    if len(head) != 56 or head[:4] != b"PE\0\0":
        raise ValueError("%s has no PE header" % path)
    (stamp,) = struct.unpack_from("<I", head, 8)
    (magic,) = struct.unpack_from("<H", head, 24)
    if magic != 0x10B:
        raise ValueError("%s is not a 32-bit image" % path)
    (image_base,) = struct.unpack_from("<I", head, 24 + 28)
    return os.path.basename(path), size, stamp_text(stamp), image_base
