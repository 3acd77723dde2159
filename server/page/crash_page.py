"""The web page: crashes grouped by crash hash, each message with its fields, report
text and package entries. Everything that came in a report is escaped."""
import datetime
import html
import zipfile


# The page stays small however many reports there are: the newest groups and messages,
# and the start of each report text.
PAGE_TEXT_LIMIT = 20000


def fmt_time(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


PAGE_STYLE = """
body{font-family:sans-serif;margin:16px;color:#222}
h1{font-size:20px} h2{font-size:16px;margin-top:28px;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:6px 0} td,th{border:1px solid #ccc;padding:3px 8px;
text-align:left;vertical-align:top;font-size:13px} th{background:#eef}
code,pre{font-family:monospace;font-size:12px} pre{background:#f6f6f6;padding:6px;
max-height:300px;overflow:auto;white-space:pre-wrap}
.msg{margin:10px 0 10px 16px;padding:6px;border-left:3px solid #99c}
.fields td:nth-child(odd){color:#555;background:#fafafa}
"""


def esc(value):
    return html.escape(str(value), quote=True)


def plural(n, noun):
    return "%d %s%s" % (n, noun, "" if n == 1 else ("es" if noun.endswith("h") else "s"))


def render_page(store, target="/"):
    rows = store.rows()[::-1][:2000]
    groups = {}
    others = []
    for m in rows:
        h = m["fields"].get("crash_hash")
        if m["cmd"] in (3, 4) and h is not None:
            groups.setdefault(h, []).append(m)
        else:
            others.append(m)
    order = sorted(groups, key=lambda h: max(m["received"] for m in groups[h]), reverse=True)
    out = ["<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Crash reports</title>",
           "<style>%s</style></head><body>" % PAGE_STYLE,
           "<h1>Crash reports: %s, %s</h1>" % (plural(len(rows), "message"), plural(len(groups), "crash hash"))]
    out.append("<table><tr><th>crash hash</th><th>CMD3</th><th>CMD4</th><th>versions</th>"
               "<th>application</th><th>module</th><th>last received</th></tr>")
    for h in order:
        ms = groups[h]
        versions = sorted({m["fields"].get("version_text", m["fields"].get("AppVer", "")) for m in ms})
        modules = sorted({m["fields"].get("ModuleName", "") for m in ms})
        apps = sorted({m["fields"].get("AppName", "") for m in ms})
        out.append("<tr><td><a href=\"#h%s\"><code>%s</code></a></td><td>%d</td><td>%d</td><td>%s</td>"
                   "<td>%s</td><td>%s</td><td>%s</td></tr>" % (
                       esc(h), esc(h or "(none)"), sum(m["cmd"] == 3 for m in ms),
                       sum(m["cmd"] == 4 for m in ms), esc(", ".join(versions)), esc(", ".join(apps)),
                       esc(", ".join(modules)), esc(fmt_time(max(m["received"] for m in ms)))))
    out.append("</table>")
    for h in order:
        out.append("<h2 id=\"h%s\">Crash <code>%s</code></h2>" % (esc(h), esc(h or "(none)")))
        for m in groups[h][:20]:
            out.append(render_message(m))
    if others:
        out.append("<h2>Other messages</h2>")
        for m in others[:50]:
            out.append(render_message(m))
    out.append("</body></html>")
    return "".join(out)


def render_message(m):
    f = m["fields"]
    out = ["<div class=\"msg\"><b>message %d: CMD%d</b> from %s at %s" % (
        m["id"], m["cmd"], esc(m["client"]), esc(fmt_time(m["received"])))]
    # Three pairs a row keeps a whole message in view.
    keys = sorted(f)
    files = m["files"]
    out.append("<table class=\"fields\">")
    for i in range(0, len(keys), 3):
        out.append("<tr>%s</tr>" % "".join("<td>%s</td><td><code>%s</code></td>" % (esc(k), esc(f[k]))
                                           for k in keys[i:i + 3]))
    out.append("</table>")
    if "detail1.txt" in files:
        try:
            with open(files["detail1.txt"], "rb") as fh:
                text = fh.read(PAGE_TEXT_LIMIT + 1).decode("utf-8", "replace").lstrip("\ufeff")
            if len(text) > PAGE_TEXT_LIMIT:
                text = text[:PAGE_TEXT_LIMIT] + "\n... (cut here; the link gives the whole text)"
        except OSError as e:
            text = "(cannot read: %s)" % e
        out.append("<details open><summary>report text (<a href=\"/files/%d/detail1.txt\">detail1.txt</a>)"
                   "</summary><pre>%s</pre></details>" % (m["id"], esc(text)))
    if "detail2.zip" in files:
        out.append("<div>package <a href=\"/files/%d/detail2.zip\">detail2.zip</a>:</div>" % m["id"])
        try:
            with zipfile.ZipFile(files["detail2.zip"]) as z:
                out.append("<table><tr><th>entry</th><th>size</th><th>packed</th></tr>")
                for n, info in enumerate(z.infolist()[:200]):
                    out.append("<tr><td><a href=\"/files/%d/entry/%d\">%s</a></td><td>%d</td><td>%d</td></tr>" % (
                        m["id"], n, esc(info.filename), info.file_size, info.compress_size))
                out.append("</table>")
        except (OSError, zipfile.BadZipFile) as e:
            out.append("<div>(cannot open: %s)</div>" % esc(e))
    out.append("</div>")
    return "".join(out)

