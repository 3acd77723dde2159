#!/usr/bin/env python3
"""The silent report over HTTPS. BugReportTls.exe is the reporter built with https://
hosts on the build's ports; the reference server serves TLS with a certificate of a
test authority whose root is in the private prefix's root store for this run only. A
certificate the reporter must refuse (self-signed, for another host name, expired)
leaves the server with nothing, and the reporter's log says why. The assist tool's
download goes over TLS the same way."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import silent_report_test as silent  # noqa: E402  (the crash runner and its helpers)

BUILD, BIN, WINE_RUN = silent.BUILD, silent.BIN, silent.WINE_RUN
REPORTER = os.path.join(BIN, "BugReportTls.exe")
HOST = os.environ.get("BR_TLS_HOST", "127.0.0.1")
FILTERED_CONFIG = silent.FILTERED_CONFIG


def wine(*args):
    return subprocess.run([WINE_RUN] + list(args), capture_output=True, timeout=240,
                          env=dict(os.environ, BR_BUILD_DIR=BUILD))


def reporter_log():
    """BugReportTls.exe's log records as text lines (only this test runs it)."""
    files = glob.glob(os.path.join(BUILD, "wineprefix", "drive_c", "users", "*", "AppData", "Roaming",
                                   "Velmora", "Logs", "BugReportTls.zlg"))
    if not files:
        return []
    got = wine(os.path.join(BIN, "zlgview.exe"), silent.win(files[0]))
    return got.stdout.decode("utf-8", "replace").splitlines()


class TlsReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = silent.probe()
        cls.certs = tempfile.mkdtemp(prefix="tls_certs_", dir=BUILD)
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "tls_certs.py"), cls.certs, HOST],
                       check=True, timeout=120)
        cls.ca = silent.win(os.path.join(cls.certs, "ca.der"))
        got = wine(os.path.join(BIN, "follow_up_root.exe"), "add", cls.ca)
        assert got.returncode == 0, got

    @classmethod
    def tearDownClass(cls):
        wine(os.path.join(BIN, "follow_up_root.exe"), "remove", cls.ca)
        shutil.rmtree(cls.certs, ignore_errors=True)
        silent.SilentReport.tearDownClass()

    def server(self, cert, rules):
        return silent.ReportServer(BUILD, rules=rules, tls_cert=os.path.join(self.certs, cert + ".pem"),
                                   tls_key=os.path.join(self.certs, cert + ".key"))

    def crash(self, name, app):
        before = len(reporter_log())
        crash = silent.Crash(name, app, as_client=True, reporter=REPORTER)
        crash.log = reporter_log()[before:]
        return crash

    def test_whole_silent_report_over_tls(self):
        app = "TlsHost" + silent.RUN_ID
        rules = silent.rules_for_us({"nRet": 0, "config": FILTERED_CONFIG})
        with self.server("good", rules) as server:
            crash = self.crash("tls", app)
            log = "\n".join(crash.log) + "\n" + server.log()
            self.assertEqual(crash.out.get("reporter_exit"), "0", crash.out)
            self.assertIn(", HTTPS,", server.log())
            cmd3 = silent.wait_for_app(server, 3, app)
            self.assertEqual(len(cmd3), 1, log)
            f = cmd3[0]["fields"]
            self.assertEqual((f["Cmd"], f["UIN"]), ("3", str(silent.OUR_UIN)))
            self.assertEqual(f["ModuleName"].lower(), "testhost_crash.dll")
            self.assertEqual(f["MID"], self.machine["MID"])
            # The answer came back over TLS too: it asked for the details, and they came.
            cmd4 = silent.wait_for_app(server, 4, app)
            self.assertEqual(len(cmd4), 1, log)
            d = cmd4[0]["fields"]
            self.assertEqual(d["CrashInfo"], f["CrashInfo"])
            with open(d["detail1_file"], "rb") as fh:
                self.assertIn(f["crash_hash"].encode(), fh.read())
            self.assertTrue(crash.restarted())
            self.assertEqual(silent.registry_value(app, "FullDump"), "0x1")

    def fetch(self, server, folder):
        """The assist tool's download from the server's assist port over TLS."""
        path = os.path.join(folder, "NuvoTroubleShoot.exe")
        url = "https://%s:%d/site_media/NuvoTroubleShoot.exe" % (HOST, server.assist_port)
        got = wine(os.path.join(BIN, "follow_up_probe.exe"), "fetch", url, silent.win(path))
        out = got.stdout.decode("utf-8", "replace").splitlines()
        return "result=1" in out, path, [l[4:] for l in out if l.startswith("log=")]

    def test_assist_tool_download_over_tls(self):
        tool = os.path.join(BIN, "follow_up_recorder.exe")  # only its bytes matter here
        folder = tempfile.mkdtemp(prefix="tls_fetch_", dir=BUILD)
        self.addCleanup(shutil.rmtree, folder, True)
        for cert, why in (("good", None), ("self_signed", "not issued by a trusted authority"),
                          ("expired", "expired or not yet valid")):
            with self.subTest(cert=cert):
                with silent.ReportServer(BUILD, assist_file=tool, assist_port=0,
                                         tls_cert=os.path.join(self.certs, cert + ".pem"),
                                         tls_key=os.path.join(self.certs, cert + ".key")) as server:
                    ok, path, log = self.fetch(server, folder)
                self.assertEqual(ok, why is None, log)
                if why is None:
                    with open(path, "rb") as got, open(tool, "rb") as sent:
                        self.assertEqual(got.read(), sent.read())
                else:
                    self.assertTrue(any("FetchAssistTool: request" in l and why in l for l in log), log)

    def test_refused_certificates_send_nothing_and_say_why(self):
        cases = (("self_signed", "not issued by a trusted authority"),
                 ("wrong_host", "names another host"),
                 ("expired", "expired or not yet valid"))
        for cert, why in cases:
            with self.subTest(cert=cert):
                app = "Tls%s%s" % (cert.replace("_", "").capitalize(), silent.RUN_ID)
                rules = silent.rules_for_us({"nRet": 0, "config": FILTERED_CONFIG})
                with self.server(cert, rules) as server:
                    crash = self.crash(cert, app)
                    log = "\n".join(crash.log) + "\n" + server.log()
                    self.assertEqual(crash.out.get("reporter_exit"), "0", crash.out)
                    self.assertTrue(crash.restarted(), log)
                    self.assertEqual(silent.of_app(server.messages(), app), [], log)
                    self.assertTrue(any("HttpSendRequest failed" in l and why in l for l in crash.log), log)
                    self.assertTrue(any("发送CMD3失败" in l for l in crash.log), log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
