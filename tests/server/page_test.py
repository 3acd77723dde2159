#!/usr/bin/python3
"""The crash page in headless Chromium: one row per crash hash with totals over every
message, its signature with symbolicated frames, sorting, search, paging and a
permalink per crash with its reports joined; nothing from a report is ever taken as
markup. Runs on the build's report port, as the reporter would reach it; screenshots
are left at BUILD/server_page.png and BUILD/server_crash_page.png."""
import html.parser
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from server_support import BUILD, REPO, SERVER_DIR, main, server_fixture as fx, codec

HOSTILE = "<script>document.title='owned'</script><img src=x onerror=\"document.title='owned'\">"
TESTHOST = os.path.join(BUILD, "bin", "testhost.exe")


def token(first_byte):
    return codec.url_encode_base64(bytes([first_byte]) * 16 + b"5F000001").decode("ascii")


def hash_of_token(first_byte):
    return ("%02X" % first_byte) * 16


def chromium(args, timeout=120):
    profile = tempfile.mkdtemp(prefix="chromium_", dir=BUILD)
    try:
        return subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                               "--user-data-dir=" + profile, "--hide-scrollbars"] + args,
                              capture_output=True, timeout=timeout)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.tags = [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "a":
            self.links.append(dict(attrs).get("href"))


def symbol_offset(name):
    """The offset of a function in testhost.exe, from its symbol table (nm), not from
    the debug information the page reads."""
    out = subprocess.run(["i686-w64-mingw32-nm", TESTHOST], capture_output=True, text=True, check=True).stdout
    address = int(next(line.split()[0] for line in out.splitlines() if name in line), 16)
    sys.path.insert(0, SERVER_DIR)
    from symbols.pe import read_key
    return address - read_key(TESTHOST)[3]


def report_text(offset):
    sys.path.insert(0, SERVER_DIR)
    from symbols.pe import read_key
    name, size, stamp, _ = read_key(TESTHOST)
    return ("Microsoft Windows 7 [Build 6.1.7601]\r\nCPU: x\r\nhost 2.03.1234  0123\r\n" + "-" * 40 + "\r\n"
            "Type: EXCEPTION_ACCESS_VIOLATION\r\nError: Read address 0x00000010\r\nAddress: 00404638\r\n\r\n"
            "CallStack:\r\n0x00400000[%X] testhost.exe: (00000032,00000000,0089FE58,656A2538)\r\n"
            "0X7B600000[293E0] kernel32.dll: (3FFF1000,7BC5CA07,7BC5CA07,3FFF1000)\r\n\r\n"
            "Regs:\r\nEAX=00000010\r\n\r\nModules:\r\n"
            "[00400000,29D000] Z:\\build\\bin\\%s [1.2.0.3,%s] [%d]\r\n"
            "[7B600000,156000] C:\\windows\\system32\\kernel32.dll [10.0,2023-02-18 22:16:11 GMT] [1871823]\r\n"
            + "-" * 40 + "\r\n\r\nCrash Signature: %s\r\n" + HOSTILE) % (offset, name, stamp, size, "01" * 16)


class Page(unittest.TestCase):
    def test_page_in_chromium(self):
        # tools/bootstrap.sh installs it: its absence is a broken setup, not a pass.
        self.assertIsNotNone(shutil.which("chromium"), "chromium is not installed: run tools/bootstrap.sh")
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("testhost_20261224.txt", "report text\r\n")
            z.writestr("MidDump.dmp", os.urandom(3000))
            z.writestr(HOSTILE + ".log", "log")
        package = buf.getvalue()
        offset = symbol_offset("CrashReadAv")
        report = report_text(offset)
        with fx.ReportServer(BUILD) as srv:
            upload = subprocess.run([fx.PYTHON, os.path.join(REPO, "tools", "upload_symbols.py"), "--store",
                                     os.path.join(srv.data_dir, "symbols"), TESTHOST], capture_output=True, timeout=60)
            self.assertEqual(upload.returncode, 0, upload.stderr)
            a, b = token(1), token(2)
            for fields in (fx.cmd3_fields(CrashInfo=a, AppVer="2031234", MID="1"),
                           fx.cmd3_fields(CrashInfo=a, AppVer="2041000", ModuleName="chat.dll", MID="2", UIN="77"),
                           fx.cmd4_fields(CrashInfo=a, detail1=report, detail2=package, MID="2", UIN="77",
                                          AppVer="2041000"),
                           fx.cmd3_fields(CrashInfo=b, AppName=HOSTILE, UIN="42", MID="3")):
                self.assertEqual(srv.send(fields)[0], 200)
            self.assertEqual(srv.send(fx.cmd5_fields(UserAction1="1", MID="2", UIN="77"), "/cgi-bin/bugrptex")[0], 200)
            base = "http://127.0.0.1:%d" % srv.port
            text = self.dump(base + "/")
            shot = self.screenshot(base + "/", "server_page.png", "1400,700")

            # Scripts did not run and the hostile texts are shown, not parsed.
            self.assertIn("<title>Crash reports</title>", text)
            self.assertNotIn("owned</title>", text)
            parser = Links()
            parser.feed(text)
            self.assertNotIn("img", parser.tags)
            self.assertEqual(parser.tags.count("script"), 0)
            # Totals, versions with counts, accounts and machines, the signature.
            self.assertIn("5 messages, 2 crash hashes", text)
            row = self.row_of(text, hash_of_token(1))
            self.assertRegex(row, r'<td class="num">2</td><td class="num">1</td>')  # crashes, details
            self.assertIn("2.03.1234&nbsp;(1), 2.04.1000&nbsp;(1)", row)
            self.assertRegex(row, r'<td class="num">2</td><td class="num">2</td><td><svg')  # accounts, machines
            self.assertIn("EXCEPTION_ACCESS_VIOLATION", row)
            self.assertIn("testhost.exe+0x%X <span class=\"sym\">" % offset, row)
            self.assertRegex(row, r"CrashReadAv\w* at crash_chain\.cpp:\d+")
            self.assertIn("kernel32.dll+0x293E0</div>", row)  # not in the store: module + offset
            self.assertIn("(no report text)", self.row_of(text, hash_of_token(2)))

            # The permalink: the report joined, the text, the entries and the user's choice.
            self.assertIn("/crash/" + hash_of_token(1), parser.links)
            crash = self.dump(base + "/crash/" + hash_of_token(1))
            self.screenshot(base + "/crash/" + hash_of_token(1), "server_crash_page.png", "1400,1300")
            self.assertIn("CMD3 (message 2), CMD4 (message 3), CMD5 (message 5)", crash)
            self.assertIn("1 sent (100%) and 0 refused", crash)
            self.assertIn("details sent for 50% of the crashes (1 of 2)", crash)
            self.assertNotIn("owned</title>", crash)
            links = Links()
            links.feed(crash)
            self.assertNotIn("img", links.tags)
            cmd4 = srv.messages(4)[0]
            self.assertEqual(srv.get("/files/%d/detail2.zip" % cmd4["id"]), (200, package))
            status, body = srv.get("/files/%d/detail1.txt" % cmd4["id"])
            self.assertEqual((status, body.decode("utf-8")), (200, report))
            entries = [h for h in links.links if h and "/entry/" in h]
            self.assertEqual(len(entries), 3)
            with zipfile.ZipFile(io.BytesIO(package)) as z:
                for n, info in enumerate(z.infolist()):
                    self.assertEqual(srv.get(entries[n]), (200, z.read(info)))
            self.assertEqual(srv.get("/files/%d/entry/9" % cmd4["id"])[0], 404)
            self.assertEqual(srv.get("/files/999/detail1.txt")[0], 404)
            self.assertEqual(srv.get("/crash/" + "AB" * 16)[0], 404)

            # Search by account, version, module and hash; sorting by last seen.
            for term, hashes in [("42", [2]), ("2.04.1000", [1]), ("CHAT.DLL", [1]), (hash_of_token(2).lower(), [2]),
                                 ("nothing", [])]:
                with self.subTest(term):
                    found = re.findall(r'href="/crash/([0-9A-F]{32})"', srv.get("/?q=" + term)[1].decode("utf-8"))
                    self.assertEqual(found, [hash_of_token(n) for n in hashes])
            by_last = re.findall(r'href="/crash/([0-9A-F]{32})"', srv.get("/?sort=last")[1].decode("utf-8"))
            self.assertEqual(by_last, [hash_of_token(2), hash_of_token(1)])
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def dump(self, url):
        dom = chromium(["--dump-dom", url])
        self.assertEqual(dom.returncode, 0, dom.stderr[-2000:])
        return dom.stdout.decode("utf-8")

    def screenshot(self, url, name, size):
        shot = os.path.join(BUILD, name)
        if os.path.exists(shot):
            os.unlink(shot)
        png = chromium(["--screenshot=" + shot, "--window-size=" + size, url])
        self.assertEqual(png.returncode, 0, png.stderr[-2000:])
        return shot

    def row_of(self, text, crash_hash):
        m = re.search(r'<tr><td><a href="/crash/%s">.*?</tr>' % crash_hash, text, re.S)
        self.assertIsNotNone(m, crash_hash)
        return m.group(0)


class Totals(unittest.TestCase):
    """Over every message, however many: the counts, the order and the pages."""

    def test_totals_sorting_and_paging_over_every_message(self):
        sys.path.insert(0, SERVER_DIR)
        from page.crash_page import PAGE_SIZE, render_page
        from store.sqlite_store import SqliteStore
        data_dir = tempfile.mkdtemp(prefix="server_totals_", dir=BUILD)
        self.addCleanup(shutil.rmtree, data_dir, True)
        store = SqliteStore(data_dir)
        store.create_schema()
        self.addCleanup(store.close)
        now = time.time()
        # 2 100 old crashes of one hash, then 80 other hashes seen once each, later.
        old = "AA" * 16
        db = store._db()
        store._begin(db)
        for n in range(2100):
            store.execute(db, "INSERT INTO messages(cmd, received, client, fields, files, day, digest, crash_hash, "
                          "version, uin, mid, module) VALUES (3, ?, 'c', '{}', '[]', ?, ?, ?, '2.03.1234', ?, ?, "
                          "'testhost.exe')", (now - 3600 + n * 0.01, int(now // 86400), "d%d" % n, old,
                                             str(n % 7), str(n % 300)))
        for n in range(80):
            store.execute(db, "INSERT INTO messages(cmd, received, client, fields, files, day, digest, crash_hash, "
                          "version, uin, mid, module) VALUES (3, ?, 'c', '{}', '[]', ?, ?, ?, '2.04.0001', '1', '1', "
                          "'x.dll')", (now + n, int(now // 86400), "e%d" % n, "%032X" % (n + 1)))
        db.commit()
        first = render_page(store, "/")
        self.assertIn("2180 messages, 81 crash hashes", first)
        row = re.search(r'<tr><td><a href="/crash/%s">.*?</tr>' % old, first, re.S).group(0)
        self.assertRegex(row, r'<td class="num">2100</td><td class="num">0</td>')
        self.assertRegex(row, r'<td class="num">7</td><td class="num">300</td>')
        listed = lambda page: re.findall(r'href="/crash/([0-9A-F]{32})"', page)  # noqa: E731
        self.assertEqual(listed(first)[0], old)
        self.assertEqual(len(listed(first)), PAGE_SIZE)
        second = render_page(store, "/?page=2")
        self.assertEqual(len(listed(second)), 81 - PAGE_SIZE)
        self.assertFalse(set(listed(first)) & set(listed(second)))
        self.assertIn("page 2 of 2", second)
        self.assertEqual(listed(render_page(store, "/?sort=last"))[0], "%032X" % 80)
        self.assertIn("page 2 of 2", render_page(store, "/?page=999999999"))  # the last page, not an empty one
        self.assertIsNotNone(render_page(store, "/?page=-1&sort=%00"))


if __name__ == "__main__":
    main()
