"""The detail package check: the archive opens, every entry unpacks to what its
directory claims with a correct CRC, and no more is unpacked than the limit allows.

The reporter writes deflated entries (stored ones when empty). Other methods are
refused: the standard library's bzip2 and LZMA readers unpack a whole block at once,
so an 899-byte entry could fill a gigabyte before any limit is looked at; deflate is
read in bounded steps."""
import io
import struct
import zipfile

from payload.errors import BadInput

ACCEPTED_METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
READ_STEP = 1 << 20


def _bad(reason):
    return BadInput(400, reason)


def check_package(package, max_unpacked):
    try:
        with zipfile.ZipFile(io.BytesIO(package)) as z:
            infos = z.infolist()
            claimed = sum(info.file_size for info in infos)
            if claimed > max_unpacked:
                raise _bad("detail2 unpacks to %d bytes, over the limit of %d" % (claimed, max_unpacked))
            for info in infos:
                if info.compress_type not in ACCEPTED_METHODS:
                    raise _bad("detail2 entry %r uses compression method %d" % (
                        info.filename[:80], info.compress_type))
            total = 0
            for info in infos:
                total += _read_entry(z, info, max_unpacked - total)
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, ValueError,
            EOFError, OSError, struct.error, RuntimeError) as e:
        if "CRC" in str(e):
            raise _bad("detail2 entry fails its CRC: %s" % e)
        raise _bad("detail2 is not a ZIP that opens: %s" % e)


def _read_entry(z, info, allowed):
    """Unpacks one entry in steps (zipfile checks its CRC at the end) and answers its
    size; stops as soon as it goes past its claimed size or what is left of the limit."""
    size = 0
    with z.open(info) as src:
        while True:
            chunk = src.read(READ_STEP)
            if not chunk:
                return size
            size += len(chunk)
            if size > info.file_size or size > allowed:
                raise _bad("detail2 entry %r unpacks past its limit" % info.filename[:80])
