#!/usr/bin/env python3
"""The CMD3 answer comes from the rules: crash hash before account before version before
the default, re-read when the file changes; a broken rules file stops the start."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from server_support import BUILD, main, server_fixture as fx, codec, rules as server_rules

DIGEST = bytes(range(16))
HASH = DIGEST.hex().upper()


def answer(n_ret, tag):
    return {"nRet": n_ret, "config": "<C><RE><MSG>%s</MSG></RE></C>" % tag}


class Rules(unittest.TestCase):
    def test_first_match_wins(self):
        other = codec.url_encode_base64(bytes(16) + b"00000000").decode("ascii")
        rules = {
            "default": answer(1, "default"),
            "by_hash": {HASH.lower(): answer(0, "hash")},
            "by_uin": {"10007": answer(2, "uin"), "555": answer(0, "uin555")},
            "by_version": {"2.03.1234": answer(0, "version text"), "3000001": answer(1, "version number")},
        }
        cases = [
            # fields overriding the defaults (hash 000102..., UIN 10007, version 2.03.1234)
            ({}, 0, "hash"),
            ({"CrashInfo": other}, 2, "uin"),
            ({"CrashInfo": other, "UIN": "1"}, 0, "version text"),
            ({"CrashInfo": other, "UIN": "1", "AppVer": "3000001"}, 1, "version number"),
            ({"CrashInfo": other, "UIN": "1", "AppVer": "7"}, 1, "default"),
            ({"UIN": "555", "CrashInfo": "%%%"}, 0, "uin555"),  # a token that does not decode has no hash
        ]
        with fx.ReportServer(BUILD, port=0, rules=rules) as srv:
            for overrides, n_ret, tag in cases:
                with self.subTest(tag):
                    status, body = srv.send(fx.cmd3_fields(**overrides))
                    self.assertEqual(status, 200)
                    self.assertEqual(srv.parse_ack(body), (n_ret, answer(n_ret, tag)["config"]))
            stored = srv.messages(3)
            self.assertEqual([m["fields"]["answer_rule"] for m in stored],
                             ["hash", "uin", "version", "version", "default", "uin"])
            # CMD4 and CMD5 are not answered from the rules.
            status, body = srv.send(fx.cmd4_fields())
            self.assertEqual((status, body), (200, b"OK"))

    def test_rules_change_while_running_and_without_rules(self):
        with fx.ReportServer(BUILD, port=0) as srv:
            n_ret, config = srv.parse_ack(srv.send(fx.cmd3_fields())[1])
            self.assertEqual((n_ret, config), (server_rules.DEFAULT_ANSWER["nRet"], server_rules.DEFAULT_ANSWER["config"]))
        document = '<?xml version="1.0" encoding="utf-8"?><C><FDUMP><FLAG>2</FLAG><REGFLAG>1</REGFLAG></FDUMP>' \
                   '<RE><MSG>升级 &amp; 重启</MSG></RE></C>'
        with fx.ReportServer(BUILD, port=0, rules={"default": {"nRet": 1, "config": ""}}) as srv:
            self.assertEqual(srv.parse_ack(srv.send(fx.cmd3_fields())[1]), (1, ""))
            srv.set_rules({"by_hash": {HASH: {"nRet": 0, "config": document}}})
            self.assertEqual(srv.parse_ack(srv.send(fx.cmd3_fields())[1]), (0, document))
            # A rules file broken while running: the default answer, and a log line.
            with open(srv.rules_file, "w") as f:
                f.write("{not json")
            self.assertEqual(srv.parse_ack(srv.send(fx.cmd3_fields())[1])[0], server_rules.DEFAULT_ANSWER["nRet"])
            self.assertIn("rules file unusable", srv.log())

    def test_broken_rules_stop_the_start(self):
        folder = tempfile.mkdtemp(prefix="server_rules_", dir=BUILD)
        self.addCleanup(shutil.rmtree, folder, True)
        for name, rules in [("nRet out of range", {"default": {"nRet": 3, "config": ""}}),
                            ("config not a text", {"by_uin": {"1": {"nRet": 0, "config": 5}}}),
                            ("table not an object", {"by_hash": ["x"]})]:
            with self.subTest(name):
                path = os.path.join(folder, "rules.json")
                with open(path, "w") as f:
                    json.dump(rules, f)
                proc = subprocess.run([sys.executable, fx.SERVER, "--config",
                                       os.path.join(BUILD, "generated", "report_server.json"),
                                       "--data", folder, "--rules", path, "--port", "0"],
                                      capture_output=True, timeout=30)
                self.assertEqual(proc.returncode, 2)
                self.assertIn(b"bad rules file", proc.stderr)


if __name__ == "__main__":
    main()
