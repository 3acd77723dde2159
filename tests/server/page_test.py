#!/usr/bin/env python3
"""The report server's page in headless Chromium: crashes grouped by hash, their
messages, report text and package entries with working links, and nothing from a
report ever taken as markup. Runs on the build's report port, as the reporter would
reach it; the screenshot is left at BUILD/server_page.png."""
import html.parser
import io
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from server_support import BUILD, main, server_fixture as fx, codec

HOSTILE = "<script>document.title='owned'</script><img src=x onerror=\"document.title='owned'\">"


def token(first_byte):
    return codec.url_encode_base64(bytes([first_byte]) * 16 + b"5F000001").decode("ascii")


def chromium(args, timeout=90):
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
        report = "Exception code: C0000005\r\nCrash Signature: 01010101\r\n" + HOSTILE
        with fx.ReportServer(BUILD) as srv:
            a, b = token(1), token(2)
            for fields in (fx.cmd3_fields(CrashInfo=a, AppVer="2031234"),
                           fx.cmd3_fields(CrashInfo=a, AppVer="2041000", ModuleName="chat.dll"),
                           fx.cmd4_fields(CrashInfo=a, detail1=report, detail2=package),
                           fx.cmd3_fields(CrashInfo=b, AppName=HOSTILE, UIN="42")):
                self.assertEqual(srv.send(fields)[0], 200)
            self.assertEqual(srv.send(fx.cmd3_fields(Cmd="5", CrashInfo=None, ErrAdd=None, UserAction1="1"),
                                      "/cgi-bin/bugrptex")[0], 200)
            url = "http://127.0.0.1:%d/" % srv.port
            dom = chromium(["--dump-dom", url])
            self.assertEqual(dom.returncode, 0, dom.stderr[-2000:])
            text = dom.stdout.decode("utf-8")
            shot = os.path.join(BUILD, "server_page.png")
            if os.path.exists(shot):
                os.unlink(shot)
            png = chromium(["--screenshot=" + shot, "--window-size=1280,1400", url])
            self.assertEqual(png.returncode, 0, png.stderr[-2000:])

            # Scripts did not run and the hostile texts are shown, not parsed.
            self.assertIn("<title>Crash reports</title>", text)
            self.assertNotIn("owned</title>", text)
            parser = Links()
            parser.feed(text)
            self.assertNotIn("img", parser.tags)
            self.assertEqual(parser.tags.count("script"), 0)
            self.assertIn(HOSTILE.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"), text)
            # Summary: two hashes, the first with two CMD3s, its two versions and modules.
            self.assertIn("5 messages, 2 crash hashes", text)
            self.assertIn("01" * 16, text)
            self.assertIn("2.03.1234, 2.04.1000", text)
            self.assertIn("chat.dll, testhost.exe", text)
            self.assertIn("UserAction1", text)
            # The links give back what was stored.
            cmd4 = srv.messages(4)[0]
            files = [h for h in parser.links if h and h.startswith("/files/")]
            self.assertEqual(srv.get("/files/%d/detail2.zip" % cmd4["id"]), (200, package))
            status, body = srv.get("/files/%d/detail1.txt" % cmd4["id"])
            self.assertEqual((status, body.decode("utf-8")), (200, report))
            entries = [h for h in files if "/entry/" in h]
            self.assertEqual(len(entries), 3)
            with zipfile.ZipFile(io.BytesIO(package)) as z:
                for n, info in enumerate(z.infolist()):
                    self.assertEqual(srv.get(entries[n]), (200, z.read(info)))
            self.assertEqual(srv.get("/files/%d/entry/9" % cmd4["id"])[0], 404)
            self.assertEqual(srv.get("/files/999/detail1.txt")[0], 404)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    main()
