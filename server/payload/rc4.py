"""RC4 in compiled code. python3-cryptography's ARC4 takes only keys of 5 to 32 bytes,
and the reporter's key is 37, so the cipher runs through OpenSSL's own RC4 in
libcrypto (Debian's libssl3, which python3-cryptography is built on too); the
pure-Python schedule stays as the reference and as the path when that library is
missing."""
import ctypes
import ctypes.util

_RC4_KEY_SIZE = 2 * 4 + 256 * 4  # two RC4_INT counters and the 256-entry table


def _load():
    name = ctypes.util.find_library("crypto")
    if not name:
        return None
    try:
        lib = ctypes.CDLL(name)
        lib.RC4_set_key.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)
        lib.RC4_set_key.restype = None
        lib.RC4.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_void_p)
        lib.RC4.restype = None
    except (OSError, AttributeError):
        return None
    return lib


_LIB = _load()


def rc4_python(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + key[i % len(key)] + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
    x = y = 0
    out = bytearray(len(data))
    for n, b in enumerate(data):
        x = (x + 1) & 0xFF
        sx = s[x]
        y = (y + sx) & 0xFF
        sy = s[y]
        s[x], s[y] = sy, sx
        out[n] = b ^ s[(sx + sy) & 0xFF]
    return bytes(out)


def rc4(key, data):
    """The keystream of `key` XORed onto `data` (RC4 has no IV: the same key, the same
    stream)."""
    if _LIB is None or not key or len(key) > 256:
        return rc4_python(key, data)
    state = ctypes.create_string_buffer(_RC4_KEY_SIZE + 16)
    _LIB.RC4_set_key(state, len(key), bytes(key))
    out = ctypes.create_string_buffer(max(len(data), 1))
    if data:
        _LIB.RC4(state, len(data), bytes(data), out)
    return out.raw[:len(data)]


def compiled():
    return _LIB is not None
