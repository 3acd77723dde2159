"""The report messages as the reporter writes them: its payload encodings byte for
byte (RC4 with the shared key, Base64, URL-encoding), the key=value texts, and the
decoding of a request body into a message's fields.

Values are kept byte for byte: what is not UTF-8 is carried as surrogate escapes
(`text.encode("utf-8", "surrogateescape")` gives the bytes back)."""
import base64
import binascii
import re
import urllib.parse

from payload.errors import BadInput  # noqa: F401  (raised by the decoding, caught by its callers)
from payload.package import check_package
from payload.rc4 import rc4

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
# Keys of the three messages: nothing else of a message is stored.
KNOWN_KEYS = {"Account", "AppName", "AppVer", "Cmd", "Contact", "CrashInfo", "ErrAdd", "Ext1", "Ext2",
              "Ext3", "HostName", "LCID", "MID", "ModBaseAddr", "ModuleName", "OSBuildNo", "OSID",
              "OSMajVer", "OSMinVer", "ToolVer", "UIN", "UserAction", "UserAction1", "UserDescription",
              "Version", "detail1", "detail2"}
ASCII_NUMBER = re.compile(rb"[0-9]{1,10}\Z")
# The reporter escapes only these three in Base64; anything else takes the slow path.
_BASE64_ESCAPES = ((b"%2B", b"+"), (b"%2F", b"/"), (b"%3D", b"="))
_ESCAPE = re.compile(rb"%([0-9A-F]{2})")
_HEX_BYTES = {("%02X" % n).encode("ascii"): bytes([n]) for n in range(256)}


def text_of(raw):
    return raw.decode("utf-8", "surrogateescape")


def bytes_of(text):
    return text.encode("utf-8", "surrogateescape")


# ---- Payload encodings (the reporter's recipe, byte for byte) ------------------------

def url_encode(data):
    return urllib.parse.quote_from_bytes(data, safe=URL_SAFE).encode("ascii")


def url_decode(data):
    """Only upper-case hex escapes are decoded, as the reporter does."""
    return _ESCAPE.sub(lambda m: _HEX_BYTES[m.group(1)], data)


def url_encode_base64(data):
    return url_encode(base64.b64encode(data))


def url_decode_base64(text, what="value"):
    """Strict: anything but well-formed Base64 (a blank standing for "+") is refused."""
    raw = bytes(text)
    for escape, plain in _BASE64_ESCAPES:
        raw = raw.replace(escape, plain)
    if b"%" in raw:
        raw = url_decode(raw)
    raw = raw.replace(b" ", b"+")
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
                     bytes_of(v) if isinstance(v, str) else v) for k, v in fields.items()))
    return b"&".join(k + b"=" + v for k, v in items)


def split_fields(text):
    """Pairs of a message text ({key: value bytes}); a piece without "=" belongs to the
    value before it. Every free text is sent Base64-wrapped, so no "&" of its own
    reaches this split."""
    fields = {}
    last = None
    for piece in text.split(b"&"):
        k, sep, v = piece.partition(b"=")
        if sep:
            last = k.decode("latin-1")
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
    """AppVer as major.minor.build, or "" when it is not an ASCII number."""
    raw = bytes_of(app_ver)
    if not ASCII_NUMBER.match(raw):
        return ""
    v = int(raw) & 0xFFFFFFFF
    return "%d.%02d.%04d" % (v // 1000000, (v // 10000) % 100, v % 10000)


def crash_hash_of(crash_info):
    """The 32 hex digits the CrashInfo token starts with (its first 16 bytes), or ""."""
    try:
        raw = url_decode_base64(bytes_of(crash_info), "CrashInfo")
    except BadInput:
        return ""
    if len(raw) < 16:
        return ""
    return raw[:16].hex().upper()


# ---- Decoding a message --------------------------------------------------------------

def parse_form(body):
    form = {}
    for piece in body.split(b"&"):
        k, sep, v = piece.partition(b"=")
        if sep:
            form[k.decode("latin-1")] = v
    return form


def message_command(raw):
    cmd_text = raw.get("Cmd", b"")
    if not cmd_text:
        raise BadInput(400, "missing field Cmd (Data does not decipher to a message)")
    if not ASCII_NUMBER.match(cmd_text) or int(cmd_text) not in REQUIRED:
        raise BadInput(400, "unknown Cmd %r" % cmd_text[:20].decode("latin-1"))
    cmd = int(cmd_text)
    for name in REQUIRED[cmd]:
        if name not in raw:
            raise BadInput(400, "missing field %s in CMD%d" % (name, cmd))
    return cmd


def decode_message(cipher_keys, body, max_unpacked=1 << 30):
    """-> (cmd, fields, files, ignored keys) or raises BadInput. files: {"detail1.txt":
    bytes, "detail2.zip": bytes} as far as the message has them."""
    form = parse_form(body)
    if "Key" not in form or "Data" not in form:
        raise BadInput(400, "missing field %s in the request body" % ("Key" if "Key" not in form else "Data"))
    key_text = form["Key"].decode("latin-1")
    key = cipher_keys.get(key_text)
    if key is None:
        raise BadInput(400, "unknown key %r" % key_text[:20])
    if not form["Data"]:
        raise BadInput(400, "empty Data")
    raw = split_fields(decrypt_payload(key, form["Data"]))
    cmd = message_command(raw)
    fields, files, ignored = {}, {}, []
    for name, value in raw.items():
        if name == "detail1":
            files["detail1.txt"] = url_decode_base64(value, "detail1") if value else b""
        elif name == "detail2":
            package = url_decode_base64(value, "detail2")
            check_package(package, max_unpacked)
            files["detail2.zip"] = package
        elif name not in KNOWN_KEYS:
            ignored.append(name)
        elif name in TEXT_FIELDS:
            fields[name] = text_of(url_decode_base64(value, name))
        else:
            fields[name] = text_of(value)
    if "CrashInfo" in fields:
        fields["crash_hash"] = crash_hash_of(fields["CrashInfo"])
    if version_text(fields.get("AppVer", "")):
        fields["version_text"] = version_text(fields["AppVer"])
    return cmd, fields, files, ignored
