"""The server's log: one line per event on stderr, written whole by one call so that
the lines of several worker processes never mix. Whatever came from a client is
escaped: no control byte of a request reaches the log."""
import datetime
import os
import sys


def escape(text):
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    out = []
    for c in text:
        if c.isprintable() and not ("\ud800" <= c <= "\udfff"):
            out.append(c)
        elif ord(c) < 0x100:
            out.append("\\x%02x" % ord(c))
        else:
            out.append("\\u%04x" % ord(c))
    return "".join(out)


def log(text):
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%H:%M:%S.%f")[:-3]
    line = "%s report_server: %s\n" % (stamp, escape(text))
    data = line.encode("utf-8", "backslashreplace")
    try:
        os.write(sys.stderr.fileno(), data)
    except (OSError, ValueError):
        pass
