"""The report messages: decoding, the path each command belongs to, the CMD3 answer
from the rules, and storing. Runs on a worker thread: it is the CPU-bound part."""
import hashlib
import os
import threading

from app.log import log
from app.rules import load_rules, match_rules
from payload.errors import BadInput
from payload.messages import ack_body, decode_message

REPORT_PATH = "/cgi-bin/bugreport"
STAT_PATH = "/cgi-bin/bugrptex"
COMMANDS_OF_PATH = {REPORT_PATH: (3, 4), STAT_PATH: (5,)}


class Rules:
    """The rules file, re-read when it changes so that answers can change live."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.rules = None

    def current(self):
        with self.lock:
            stamp = None
            if self.path:
                st = os.stat(self.path)
                stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
            if self.rules is None or stamp != self.stamp:
                self.rules = load_rules(self.path)
                self.stamp = stamp
            return self.rules

    def answer(self, fields):
        try:
            rules = self.current()
        except (OSError, ValueError) as e:
            log("rules file unusable, answering the default: %s" % e)
            rules = load_rules(None)
        return match_rules(rules, fields)


def handle_report(ctx, path, body, client):
    """-> (status, reply body). Every refusal is logged here."""
    try:
        cmd, fields, files, ignored = decode_message(ctx.cipher_keys, body, ctx.max_unpacked)
        if cmd not in COMMANDS_OF_PATH[path]:
            raise BadInput(404, "CMD%d does not belong on %s" % (cmd, path))
    except BadInput as e:
        log("refused %d from %s on %s: %s" % (e.status, client, path, e.reason))
        return e.status, ("%d %s\n" % (e.status, e.reason)).encode("utf-8", "backslashreplace")
    if ignored:
        log("left out unknown fields of a CMD%d from %s: %s" % (cmd, client, ", ".join(sorted(ignored))[:300]))
    reply = b"OK"
    note = ""
    if cmd == 3:
        answer, by = ctx.rules.answer(fields)
        fields["answer_nRet"] = answer["nRet"]
        fields["answer_rule"] = by
        reply = ack_body(ctx.ack_key, answer["nRet"], answer["config"])
        note = ", answer nRet=%d by %s" % (answer["nRet"], by)
    digest = hashlib.sha256(body).hexdigest()
    try:
        msg_id, again = ctx.store.add(cmd, client, fields, files, digest)
    except Exception as e:  # any database or disk failure: not acknowledged
        log("refused 500 from %s on %s: cannot store the message: %s" % (client, path, e))
        return 500, b"500 cannot store the message\n"
    if again:
        log("CMD%d from %s was stored before as message %d; not stored again (%d bytes%s)" % (
            cmd, client, msg_id, len(body), note))
    else:
        log("stored CMD%d as message %d from %s (%d bytes%s)" % (cmd, msg_id, client, len(body), note))
    return 200, reply
