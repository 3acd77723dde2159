"""The report messages as the reporter writes them: its payload encodings byte for
byte (RC4 with the shared key, Base64, URL-encoding), the key=value texts, and the
decoding of a request body into a message's fields."""
import base64
import binascii
import io
import struct
import urllib.parse
import zipfile

# Fields every message of a kind carries; a message without one of them is refused.
REQUIRED = {
    3: ("AppName", "AppVer", "Cmd", "CrashInfo", "ErrAdd", "Ext1", "Ext2", "LCID", "MID",
        "ModBaseAddr", "ModuleName", "OSBuildNo", "OSID", "OSMajVer", "OSMinVer", "ToolVer",
        "UIN", "UserAction", "Version"),
    4: ("AppName", "AppVer", "Cmd", "CrashInfo", "ErrAdd", "LCID", "MID", "ModBaseAddr",
        "ModuleName", "OSBuildNo", "OSID", "OSMajVer", "OSMinVer", "ToolVer", "UIN",
        "UserAction", "Version"),
    5: ("AppName", "AppVer", "Cmd", "MID", "ToolVer", "UIN", "Version"),
}
# Values the reporter wraps in URL-encoded Base64 of UTF-8 text; stored decoded. The
# names the crash brings (application, module, session user) are among them, so no
# "&" or "=" inside one can start a field of its own.
TEXT_FIELDS = ("Contact", "Ext3", "Account", "UserDescription", "AppName", "ModuleName", "HostName")
URL_SAFE = b"-_.!~*'()"
# A package that claims to unpack to more than this is refused before it is checked
# (the reading of each entry stops at its claimed size).
MAX_UNPACKED = 1 << 30


# ---- Payload encodings (the reporter's recipe, byte for byte) ------------------------

def rc4(key, data):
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


def url_encode(data):
    return urllib.parse.quote_from_bytes(data, safe=URL_SAFE).encode("ascii")


def url_decode(data):
    """Only upper-case hex escapes are decoded, as the reporter does."""
    out = bytearray()
    i, n = 0, len(data)
    hexdigits = b"0123456789ABCDEF"
    while i < n:
        c = data[i]
        if c == 0x25 and n - i > 2 and data[i + 1] in hexdigits and data[i + 2] in hexdigits:
            out.append(int(data[i + 1:i + 3], 16))
            i += 3
            continue
        out.append(c)
        i += 1
    return bytes(out)


def url_encode_base64(data):
    return url_encode(base64.b64encode(data))


class BadInput(Exception):
    """Refused input: an HTTP status and the text of the log line."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


def url_decode_base64(text, what="value"):
    """Strict: anything but well-formed Base64 (a blank standing for "+") is refused."""
    raw = url_decode(text).replace(b" ", b"+")
    try:
        return base64.b64decode(raw, validate=True)
    except (binascii.Error, ValueError):
        raise BadInput(400, "broken Base64 in %s" % what)


def encrypt_payload(key, plain):
    return url_encode_base64(rc4(key, plain))


def decrypt_payload(key, text, what="Data"):
    plain = rc4(key, url_decode_base64(text, what))
    return plain.split(b"\0", 1)[0]


def join_fields(fields):
    """Message text: pairs in ascending byte order of the keys, as the reporter writes them."""
    items = sorted(((k.encode("utf-8") if isinstance(k, str) else k,
                     v.encode("utf-8") if isinstance(v, str) else v) for k, v in fields.items()))
    return b"&".join(k + b"=" + v for k, v in items)


def split_fields(text):
    """Pairs of a message text; a piece without "=" belongs to the value before it."""
    fields = {}
    last = None
    for piece in text.split(b"&"):
        k, sep, v = piece.partition(b"=")
        if sep:
            last = k.decode("utf-8", "replace")
            fields[last] = v
        elif last is not None:
            fields[last] += b"&" + piece
        elif piece:
            raise BadInput(400, "Data does not decipher to a message")
    return fields


def ack_body(key_bytes, n_ret, config_text):
    inner = b"nRet=%d&Config=" % n_ret + url_encode_base64(config_text.encode("utf-8"))
    return b"key=1&data=" + encrypt_payload(key_bytes, inner)


def version_text(app_ver):
    v = int(app_ver) & 0xFFFFFFFF
    return "%d.%02d.%04d" % (v // 1000000, (v // 10000) % 100, v % 10000)


def crash_hash_of(crash_info):
    """The 32 hex digits the CrashInfo token starts with (its first 16 bytes), or ""."""
    try:
        raw = url_decode_base64(crash_info.encode("ascii"), "CrashInfo")
    except (BadInput, UnicodeEncodeError):
        return ""
    if len(raw) < 16:
        return ""
    return raw[:16].hex().upper()


# ---- Decoding a message --------------------------------------------------------------

def parse_form(body):
    form = {}
    for piece in body.split(b"&"):
        if b"=" not in piece:
            continue
        k, v = piece.split(b"=", 1)
        form[k.decode("latin-1")] = v
    return form


def decode_message(cipher_keys, body):
    """-> (cmd, fields, files) or raises BadInput."""
    form = parse_form(body)
    if "Key" not in form or "Data" not in form:
        raise BadInput(400, "missing field %s in the request body" % ("Key" if "Key" not in form else "Data"))
    key_text = form["Key"].decode("latin-1")
    key = cipher_keys.get(key_text)
    if key is None:
        raise BadInput(400, "unknown key %r" % key_text[:20])
    if not form["Data"]:
        raise BadInput(400, "empty Data")
    plain = decrypt_payload(key, form["Data"])
    raw = split_fields(plain)
    cmd_text = raw.get("Cmd", b"").decode("latin-1")
    if not cmd_text:
        raise BadInput(400, "missing field Cmd (Data does not decipher to a message)")
    if not cmd_text.isdigit() or int(cmd_text) not in REQUIRED:
        raise BadInput(400, "unknown Cmd %r" % cmd_text[:20])
    cmd = int(cmd_text)
    for name in REQUIRED[cmd]:
        if name not in raw:
            raise BadInput(400, "missing field %s in CMD%d" % (name, cmd))
    fields, files = {}, {}
    for name, value in raw.items():
        if name == "detail1":
            files["detail1.txt"] = url_decode_base64(value, "detail1") if value else b""
        elif name == "detail2":
            package = url_decode_base64(value, "detail2")
            try:
                with zipfile.ZipFile(io.BytesIO(package)) as z:
                    unpacked = sum(info.file_size for info in z.infolist())
                    if unpacked > MAX_UNPACKED:
                        raise BadInput(400, "detail2 unpacks to %d bytes, over the limit of %d"
                                       % (unpacked, MAX_UNPACKED))
                    bad = z.testzip()
            except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, ValueError,
                    EOFError, OSError, struct.error) as e:
                raise BadInput(400, "detail2 is not a ZIP that opens: %s" % e)
            if bad is not None:
                raise BadInput(400, "detail2 entry %r fails its CRC" % bad)
            files["detail2.zip"] = package
        elif name in TEXT_FIELDS:
            fields[name] = url_decode_base64(value, name).decode("utf-8", "replace")
        else:
            fields[name] = value.decode("utf-8", "replace")
    if "CrashInfo" in fields:
        fields["crash_hash"] = crash_hash_of(fields["CrashInfo"])
    if fields.get("AppVer", "").isdigit():
        fields["version_text"] = version_text(fields["AppVer"])
    return cmd, fields, files

