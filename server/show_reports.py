#!/usr/bin/python3
"""Prints what the report server stored in a data folder:
    show_reports.py DIR [postgresql://...]
Exit code 3 when nothing was stored."""
import os
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app.log import escape  # noqa: E402
from store import open_store  # noqa: E402
from store.sqlite_store import SqliteStore  # noqa: E402

# Fields the listing leaves out: the server's own bookkeeping is shown apart.
SHOWN_APART = ("crash_hash", "version_text", "answer_nRet", "answer_rule")


def open_for_reading(data_dir, database):
    if database:
        return open_store(data_dir, database)
    if not os.path.exists(os.path.join(data_dir, "reports.db")):
        return None
    return SqliteStore(data_dir, read_only=True)


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 1
    store = open_for_reading(argv[1], argv[2] if len(argv) == 3 else None)
    if store is None:
        print("nothing stored: %s does not exist" % os.path.join(argv[1], "reports.db"))
        return 3
    rows = store.rows()
    if not rows:
        print("nothing stored: the server received no message")
        return 3
    first = rows[0]["received"]
    for m in rows:
        fields = m["fields"]
        print("-- message %d: CMD%d from %s, +%.3f s after the first" % (
            m["id"], m["cmd"], m["client"], m["received"] - first))
        if fields.get("crash_hash"):
            print("   crash hash %s, version %s" % (fields["crash_hash"], fields.get("version_text", "?")))
        if m["cmd"] == 3:
            print("   answered nRet=%s (rule: %s)" % (fields.get("answer_nRet"), fields.get("answer_rule")))
        print("   " + escape(" ".join("%s=%s" % (k, fields[k]) for k in sorted(fields) if k not in SHOWN_APART)))
        files = m["files"]
        if "detail1.txt" in files:
            print("   detail1: report text, %d bytes, %s" % (os.path.getsize(files["detail1.txt"]), files["detail1.txt"]))
        if "detail2.zip" in files:
            print("   detail2: package, %d bytes, %s" % (os.path.getsize(files["detail2.zip"]), files["detail2.zip"]))
            try:
                with zipfile.ZipFile(files["detail2.zip"]) as z:
                    for info in z.infolist():
                        print("      %9d  %s" % (info.file_size, escape(info.filename)))
            except (OSError, zipfile.BadZipFile) as e:
                print("      (does not open: %s)" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
