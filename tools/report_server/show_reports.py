#!/usr/bin/env python3
"""Prints what the reference report server stored in a data folder:
    python3 show_reports.py DIR
Exit code 3 when nothing was stored."""
import json
import os
import sqlite3
import sys
import urllib.parse
import zipfile

# Fields the listing leaves out: the server's own bookkeeping is shown apart.
SHOWN_APART = ("crash_hash", "version_text", "answer_nRet", "answer_rule", "detail1_file", "detail2_file")


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 1
    path = os.path.join(argv[1], "reports.db")
    if not os.path.exists(path):
        print("nothing stored: %s does not exist" % path)
        return 3
    db = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(path), uri=True, timeout=10)
    try:
        rows = db.execute("SELECT id, cmd, received, client, fields FROM messages ORDER BY id").fetchall()
    except sqlite3.OperationalError:
        rows = []
    finally:
        db.close()
    if not rows:
        print("nothing stored: the server received no message")
        return 3
    first = rows[0][2]
    for msg_id, cmd, received, client, fields_text in rows:
        fields = json.loads(fields_text)
        print("-- message %d: CMD%d from %s, +%.3f s after the first" % (msg_id, cmd, client, received - first))
        if fields.get("crash_hash"):
            print("   crash hash %s, version %s" % (fields["crash_hash"], fields.get("version_text", "?")))
        if cmd == 3:
            print("   answered nRet=%s (rule: %s)" % (fields.get("answer_nRet"), fields.get("answer_rule")))
        print("   " + " ".join("%s=%s" % (k, fields[k]) for k in sorted(fields) if k not in SHOWN_APART))
        if "detail1_file" in fields:
            size = os.path.getsize(fields["detail1_file"])
            print("   detail1: report text, %d bytes, %s" % (size, fields["detail1_file"]))
        if "detail2_file" in fields:
            print("   detail2: package, %d bytes, %s" % (os.path.getsize(fields["detail2_file"]), fields["detail2_file"]))
            try:
                with zipfile.ZipFile(fields["detail2_file"]) as z:
                    for info in z.infolist():
                        print("      %9d  %s" % (info.file_size, info.filename))
            except (OSError, zipfile.BadZipFile) as e:
                print("      (does not open: %s)" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
