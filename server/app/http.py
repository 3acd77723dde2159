"""Reading one HTTP/1.1 request from a client that may be slow, hostile or broken:
bounded head and body, one time limit for the whole request, and every malformed line
or number answered with its 4xx instead of a traceback."""
import asyncio
import re
import urllib.parse

from payload.errors import BadInput

MAX_HEAD = 16 * 1024
MAX_HEADERS = 100
TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+\Z")
TARGET = re.compile(r"[\x21-\x7e]+\Z")
DIGITS = re.compile(r"[0-9]{1,10}\Z")


class Request:
    def __init__(self, method, target, headers, client):
        self.method = method
        self.target = target
        self.headers = headers  # {lower-case name: [values]}
        self.client = client
        self.body = b""

    @property
    def path(self):
        """The path, unescaped; the reporter's URL ends in a blank, sent as "%20"."""
        return urllib.parse.unquote(self.target.split("?", 1)[0], errors="replace").rstrip(" ")

    def header(self, name):
        values = self.headers.get(name, [])
        return values[0] if values else None


def parse_head(data, client):
    """-> Request, or raises BadInput."""
    try:
        text = data.decode("latin-1")
    except UnicodeDecodeError:  # latin-1 decodes anything; kept for clarity of intent
        raise BadInput(400, "undecodable request head")
    lines = text.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) == 4 and parts[3] == "" and parts[2] == "HTTP/1.1":
        parts = parts[:3]  # a blank of the reporter's URL, sent unescaped
    if len(parts) == 4 and parts[2] == "" and parts[3].startswith("HTTP/"):
        parts = [parts[0], parts[1] + " ", parts[3]]
    if len(parts) != 3 or not TOKEN.match(parts[0]) or not parts[2].startswith("HTTP/1."):
        raise BadInput(400, "malformed request line \"%s\"" % lines[0][:100])
    method, target, _ = parts
    if not TARGET.match(target.rstrip(" ")):
        raise BadInput(400, "malformed request target")
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep or not TOKEN.match(name):
            raise BadInput(400, "malformed header line \"%s\"" % line[:100])
        headers.setdefault(name.lower(), []).append(value.strip(" \t"))
        if len(headers) > MAX_HEADERS:
            raise BadInput(431, "too many header lines")
    return Request(method, target, headers, client)


def body_length(request):
    """The one Content-Length of a request, or None when it has none."""
    if "transfer-encoding" in request.headers:
        raise BadInput(501, "Transfer-Encoding is not taken; send a Content-Length")
    values = request.headers.get("content-length")
    if not values:
        return None
    if len(values) != 1 or "," in values[0]:
        raise BadInput(400, "conflicting Content-Length headers")
    if not DIGITS.match(values[0]):
        raise BadInput(400, "malformed Content-Length %r" % values[0][:40])
    return int(values[0])


async def read_head(reader, timeout):
    try:
        data = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    except asyncio.LimitOverrunError:
        raise BadInput(431, "request head over %d bytes" % MAX_HEAD)
    except asyncio.IncompleteReadError as e:
        if not e.partial:
            return None  # connected and left: nothing to answer
        raise BadInput(400, "request head cut short")
    return data[:-4]


def response_head(status, length, ctype="text/plain; charset=utf-8", extra=None):
    reason = STATUS_TEXT.get(status, "Error")
    lines = ["HTTP/1.1 %d %s" % (status, reason), "Server: ReportServer/2",
             "Content-Type: %s" % ctype, "Content-Length: %d" % length, "Connection: close"]
    for k, v in (extra or {}).items():
        lines.append("%s: %s" % (k, v))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


STATUS_TEXT = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
               408: "Request Timeout", 411: "Length Required", 413: "Payload Too Large",
               431: "Request Header Fields Too Large", 500: "Internal Server Error",
               501: "Not Implemented", 503: "Service Unavailable"}
