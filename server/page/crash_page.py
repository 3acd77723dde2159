"""The crash page: one row per crash hash over all messages (sorted, searched and
paged), and a permalink page per crash with its reports joined. Everything that came
in a report is escaped."""
import datetime
import html
import re
import time
import urllib.parse
import zipfile

from page.signature import parse_report
from page.trend import trend_svg
from store import crashes

PAGE_SIZE = 50
TREND_DAYS = 30
REPORT_TEXT_LIMIT = 20000
# A CMD4 or CMD5 belongs to the CMD3 of its machine and hash sent last before it, within this.
REPORT_JOIN_WINDOW = 3600.0
CRASH_PATH = re.compile(r"/crash/([0-9A-F]{32})\Z")

PAGE_STYLE = """
body{font-family:sans-serif;margin:16px;color:#222}
h1{font-size:20px} h2{font-size:16px;margin-top:24px;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:6px 0} td,th{border:1px solid #d4d8e0;padding:3px 8px;
text-align:left;vertical-align:top;font-size:13px} th{background:#eef1f8}
th a{color:#223;text-decoration:none} th a.on{text-decoration:underline}
code,pre{font-family:monospace;font-size:12px} pre{background:#f6f6f6;padding:6px;
max-height:320px;overflow:auto;white-space:pre-wrap}
.sig div{white-space:nowrap} .exc{font-weight:bold} .sym{color:#2a6b2a} .num{text-align:right}
.muted{color:#777} form{margin:8px 0} input[type=search]{width:320px}
.pager a,.pager span{margin-right:10px} .report{margin:10px 0;padding:6px;border-left:3px solid #99c}
"""


def esc(value):
    return html.escape(str(value), quote=True)


def fmt_time(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def plural(n, noun):
    return "%d %s%s" % (n, noun, "" if n == 1 else ("es" if noun.endswith("h") else "s"))


def page_frame(title, body):
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title><style>%s</style>"
            "</head><body>%s</body></html>" % (esc(title), PAGE_STYLE, body))


def render_page(store, target, symbols=None):
    """-> the HTML of `target` ("/?q=&sort=&page=" or "/crash/<hash>"), or None."""
    path, _, query = target.partition("?")
    path = urllib.parse.unquote(path).rstrip(" ")
    params = {k: v[0] for k, v in urllib.parse.parse_qs(query[:2000]).items()}
    if path == "/":
        return render_list(store, params, symbols)
    m = CRASH_PATH.match(path)
    if m:
        return render_crash(store, m.group(1), symbols)
    return None


def link(params, **changes):
    merged = {k: v for k, v in dict(params, **changes).items() if v not in ("", None)}
    return "/?" + urllib.parse.urlencode(merged) if merged else "/"


# ---- the list ------------------------------------------------------------------------

def render_list(store, params, symbols):
    started = time.monotonic()
    search = params.get("q", "").strip()[:100]
    sort = params.get("sort", "count") if params.get("sort") in crashes.SORTS else "count"
    page = max(int(params["page"]), 1) if re.fullmatch(r"[0-9]{1,9}", params.get("page", "")) else 1
    messages, hashes = crashes.totals(store)
    matching, groups = crashes.group_page(store, search, sort, (page - 1) * PAGE_SIZE, PAGE_SIZE)
    last_page = max(1, (matching + PAGE_SIZE - 1) // PAGE_SIZE)
    if page > last_page:  # a link from before the store changed, or a typed number
        page = last_page
        matching, groups = crashes.group_page(store, search, sort, (page - 1) * PAGE_SIZE, PAGE_SIZE)
    names = [g["hash"] for g in groups]
    today = int(time.time() // 86400)
    versions = crashes.versions(store, names)
    trend = crashes.per_day(store, names, today - TREND_DAYS + 1)
    signatures = signatures_of(store, names, symbols)
    here = {"q": search, "sort": sort}
    out = ["<h1>Crash reports: %s, %s</h1>" % (plural(messages, "message"), plural(hashes, "crash hash")),
           "<form method=\"get\" action=\"/\"><input type=\"search\" name=\"q\" value=\"%s\" "
           "placeholder=\"hash, account, version or module\"><input type=\"hidden\" name=\"sort\" value=\"%s\">"
           " <button>Search</button>%s</form>" % (
               esc(search), esc(sort), " <a href=\"%s\">all crashes</a>" % esc(link({"sort": sort})) if search else ""),
           "<div class=\"muted\">%s%s</div>" % (plural(matching, "crash hash"), " match &ldquo;%s&rdquo;" % esc(search) if search else ""),
           "<table class=\"crashes\"><tr><th>crash</th><th>signature</th>"
           "<th><a class=\"%s\" href=\"%s\">crashes</a></th><th>details</th><th>first seen</th>"
           "<th><a class=\"%s\" href=\"%s\">last seen</a></th><th>versions</th><th>accounts</th><th>machines</th>"
           "<th>last %d days</th></tr>" % (
               "on" if sort == "count" else "", esc(link(here, sort="count", page=None)),
               "on" if sort == "last" else "", esc(link(here, sort="last", page=None)), TREND_DAYS)]
    for g in groups:
        h = g["hash"]
        out.append("<tr><td><a href=\"/crash/%s\"><code>%s</code></a></td><td class=\"sig\">%s</td>"
                   "<td class=\"num\">%d</td><td class=\"num\">%d</td><td>%s</td><td>%s</td><td>%s</td>"
                   "<td class=\"num\">%d</td><td class=\"num\">%d</td><td>%s</td></tr>" % (
                       esc(h), esc(h[:12]) + "&hellip;", signature_cell(signatures.get(h)), g["crashes"],
                       g["details"], esc(fmt_time(g["first"])), esc(fmt_time(g["last"])),
                       versions_cell(versions.get(h, [])), g["accounts"], g["machines"],
                       trend_svg(trend.get(h, {}), today, TREND_DAYS)))
    out.append("</table>")
    out.append(pager(here, page, matching))
    out.append("<div class=\"muted\">page built in %.0f ms</div>" % ((time.monotonic() - started) * 1000))
    return page_frame("Crash reports", "".join(out))


def pager(params, page, matching):
    pages = max(1, (matching + PAGE_SIZE - 1) // PAGE_SIZE)
    out = ["<div class=\"pager\">page %d of %d " % (page, pages)]
    if page > 1:
        out.append("<a href=\"%s\">&larr; previous</a>" % esc(link(params, page=page - 1)))
    if page < pages:
        out.append("<a href=\"%s\">next &rarr;</a>" % esc(link(params, page=page + 1)))
    out.append("</div>")
    return "".join(out)


def versions_cell(versions, limit=4):
    shown = ["%s&nbsp;(%d)" % (esc(v or "?"), n) for v, n in versions[:limit]]
    if len(versions) > limit:
        shown.append("+%d more" % (len(versions) - limit))
    return ", ".join(shown)


def signatures_of(store, hashes, symbols):
    out = {}
    for h, msg_id in crashes.newest_reports(store, hashes).items():
        sig = read_signature(store, msg_id, symbols)
        if sig is not None:
            out[h] = sig
    return out


def read_signature(store, msg_id, symbols):
    msg = store.row(msg_id)
    if msg is None or "detail1.txt" not in msg["files"]:
        return None
    try:
        with open(msg["files"]["detail1.txt"], "rb") as f:
            text = f.read(256 * 1024).decode("utf-8", "replace").lstrip("\ufeff")
    except OSError:
        return None
    sig = parse_report(text)
    if symbols is not None:
        symbols.symbolicate(sig)
    return sig


def frame_text(frame):
    if frame.symbol:
        return "%s <span class=\"sym\">%s</span>" % (esc(frame.text), esc(frame.symbol))
    return esc(frame.text)


def signature_cell(sig, frames=3):
    if sig is None:
        return "<span class=\"muted\">(no report text)</span>"
    lines = ["<div class=\"exc\">%s</div>" % esc(sig.exception or "?")]
    lines += ["<div>%s</div>" % frame_text(f) for f in sig.top(frames)]
    return "".join(lines)


# ---- one crash -----------------------------------------------------------------------

def render_crash(store, crash_hash, symbols):
    group = crashes.one_group(store, crash_hash)
    if group is None:
        return None
    today = int(time.time() // 86400)
    versions = crashes.versions(store, [crash_hash])[crash_hash]
    trend = crashes.per_day(store, [crash_hash], today - 89)[crash_hash]
    sig = signatures_of(store, [crash_hash], symbols).get(crash_hash)
    messages = crashes.group_messages(store, crash_hash)
    reports = join_reports(messages, crashes.choices(
        store, sorted({m["fields"].get("MID", "") for m in messages}), messages[0]["received"] if messages else 0))
    out = ["<p><a href=\"/\">&larr; all crashes</a></p>",
           "<h1>Crash <code>%s</code></h1>" % esc(crash_hash),
           "<table><tr><th>crashes</th><td>%d</td><th>first seen</th><td>%s</td><th>accounts</th><td>%d</td></tr>"
           "<tr><th>reports with details</th><td>%d</td><th>last seen</th><td>%s</td><th>machines</th><td>%d</td></tr>"
           "</table>" % (group["crashes"], esc(fmt_time(group["first"])), group["accounts"], group["details"],
                         esc(fmt_time(group["last"])), group["machines"]),
           "<h2>Versions</h2><div>%s</div>" % versions_cell(versions, limit=20),
           "<h2>Crashes per day, last 90 days</h2>%s" % trend_svg(trend, today, 90, width=540, height=60)]
    out.append(choice_summary(group, reports))
    out.append("<h2>Signature</h2>")
    if sig is None:
        out.append("<div class=\"muted\">no report text has arrived for this crash</div>")
    else:
        out.append("<div class=\"exc\">%s</div><div>%s</div><table><tr><th>#</th><th>frame</th></tr>%s</table>" % (
            esc(sig.exception or "?"), esc(sig.error), "".join(
                "<tr><td>%d</td><td><code>%s</code></td></tr>" % (n, frame_text(f)) for n, f in enumerate(sig.frames[:30]))))
    out.append("<h2>Reports (the newest %d messages)</h2>" % len(messages))
    for r in reports[::-1][:50]:
        out.append(render_report(r))
    return page_frame("Crash %s" % crash_hash, "".join(out))


def join_reports(messages, cmd5s):
    """The messages of one report together: a CMD3 and the CMD4 its machine sent for
    the same hash, and the CMD5 of that machine after them."""
    reports, open_by_mid = [], {}
    for m in messages:
        mid = m["fields"].get("MID", "")
        current = open_by_mid.get(mid)
        # A message of a kind the report has already, or long after it, starts the next
        # one; the network may bring a report's CMD4 before its CMD3.
        if current is None or current["cmd%d" % m["cmd"]] is not None or \
                m["received"] - current["started"] > REPORT_JOIN_WINDOW:
            current = {"cmd3": None, "cmd4": None, "cmd5": None, "started": m["received"], "mid": mid}
            reports.append(current)
            open_by_mid[mid] = current
        current["cmd%d" % m["cmd"]] = m
    for m in cmd5s:
        mid = m["fields"].get("MID", "")
        candidates = [r for r in reports if r["mid"] == mid and r["cmd5"] is None and
                      0 <= m["received"] - r["started"] <= REPORT_JOIN_WINDOW]
        if candidates:
            candidates[-1]["cmd5"] = m
    return reports


def choice_summary(group, reports):
    sent = sum(1 for r in reports if r["cmd5"] and r["cmd5"]["fields"].get("UserAction1") == "1")
    refused = sum(1 for r in reports if r["cmd5"] and r["cmd5"]["fields"].get("UserAction1") == "0")
    share = "%.0f%%" % (100.0 * group["details"] / group["crashes"]) if group["crashes"] else "-"
    asked = sent + refused
    return ("<h2>Users' choices</h2><div>details sent for %s of the crashes (%d of %d); of the %d users whose "
            "choice was reported, %d sent (%s) and %d refused</div>" % (
                share, group["details"], group["crashes"], asked, sent,
                "%.0f%%" % (100.0 * sent / asked) if asked else "-", refused))


def render_report(r):
    first = r["cmd3"] or r["cmd4"]
    f = first["fields"]
    out = ["<div class=\"report\"><b>report from machine %s, account %s, version %s</b> at %s: %s" % (
        esc(f.get("MID", "?")), esc(f.get("UIN", "?")), esc(f.get("version_text", f.get("AppVer", "?"))),
        esc(fmt_time(first["received"])), ", ".join(
            "CMD%d (message %d)" % (n, r["cmd%d" % n]["id"]) for n in (3, 4, 5) if r["cmd%d" % n]))]
    if r["cmd3"]:
        out.append("<div>answered nRet=%s by %s</div>" % (esc(r["cmd3"]["fields"].get("answer_nRet", "?")),
                                                        esc(r["cmd3"]["fields"].get("answer_rule", "?"))))
    if r["cmd5"]:
        out.append("<div>user's choice: %s</div>" % (
            "sent the report" if r["cmd5"]["fields"].get("UserAction1") == "1" else "did not send"))
    cmd4 = r["cmd4"]
    if cmd4:
        desc = cmd4["fields"].get("UserDescription")
        if desc:
            out.append("<div>description: %s</div>" % esc(desc))
        out.append(report_text(cmd4))
        out.append(package_entries(cmd4))
    out.append("</div>")
    return "".join(out)


def report_text(m):
    path = m["files"].get("detail1.txt")
    if not path:
        return ""
    try:
        with open(path, "rb") as fh:
            text = fh.read(REPORT_TEXT_LIMIT + 1).decode("utf-8", "replace").lstrip("\ufeff")
    except OSError as e:
        text = "(cannot read: %s)" % e
    if len(text) > REPORT_TEXT_LIMIT:
        text = text[:REPORT_TEXT_LIMIT] + "\n... (cut here; the link gives the whole text)"
    return ("<details><summary>report text (<a href=\"/files/%d/detail1.txt\">detail1.txt</a>)</summary>"
            "<pre>%s</pre></details>" % (m["id"], esc(text)))


def package_entries(m):
    path = m["files"].get("detail2.zip")
    if not path:
        return ""
    out = ["<div>package <a href=\"/files/%d/detail2.zip\">detail2.zip</a>:</div>" % m["id"]]
    try:
        with zipfile.ZipFile(path) as z:
            out.append("<table><tr><th>entry</th><th>size</th><th>packed</th></tr>")
            for n, info in enumerate(z.infolist()[:200]):
                out.append("<tr><td><a href=\"/files/%d/entry/%d\">%s</a></td><td>%d</td><td>%d</td></tr>" % (
                    m["id"], n, esc(info.filename), info.file_size, info.compress_size))
            out.append("</table>")
    except (OSError, zipfile.BadZipFile) as e:
        out.append("<div>(cannot open: %s)</div>" % esc(e))
    return "".join(out)
