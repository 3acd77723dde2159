#!/usr/bin/env python3
"""The assist-tool download: its one path on the assist port, whatever the report
port's fault mode, and a separate statistics port when the settings name one."""
import json
import os
import shutil
import socket
import tempfile
import unittest

from server_support import BUILD, main, server_fixture as fx


class AssistTool(unittest.TestCase):
    def test_download_path_only_on_the_assist_port(self):
        folder = tempfile.mkdtemp(prefix="server_assist_", dir=BUILD)
        self.addCleanup(shutil.rmtree, folder, True)
        tool = os.path.join(folder, "tool.exe")
        payload = b"MZ" + os.urandom(70000)
        with open(tool, "wb") as f:
            f.write(payload)
        with fx.ReportServer(BUILD, port=0, assist_port=0, assist_file=tool, mode="hang") as srv:
            path = "/site_media/NuvoTroubleShoot.exe"
            self.assertEqual(srv.get(path, port=srv.assist_port), (200, payload))
            self.assertEqual(srv.get("/site_media/other.exe", port=srv.assist_port)[0], 404)
            self.assertEqual(srv.get(path)[0], 404)  # not on the report port
            os.unlink(tool)
            self.assertEqual(srv.get(path, port=srv.assist_port)[0], 404)
            self.assertIn("assist tool unavailable", srv.log())
        # Without --assist-file nothing listens on the assist port.
        with fx.ReportServer(BUILD, port=0) as srv:
            self.assertIsNone(srv.assist_port)

    def test_statistics_port_of_its_own(self):
        folder = tempfile.mkdtemp(prefix="server_stat_", dir=BUILD)
        self.addCleanup(shutil.rmtree, folder, True)
        ports = []
        for _ in range(2):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                ports.append(s.getsockname()[1])
        os.makedirs(os.path.join(folder, "generated"))
        with open(os.path.join(BUILD, "generated", "report_server.json"), encoding="utf-8") as f:
            config = json.load(f)
        config.update(report_host="127.0.0.1:%d" % ports[0], stat_host="127.0.0.1:%d" % ports[1])
        with open(os.path.join(folder, "generated", "report_server.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        with fx.ReportServer(folder) as srv:
            self.assertEqual(srv.port, ports[0])
            status, _ = fx.http_request(ports[1], "POST", "/cgi-bin/bugrptex",
                                        srv.body(fx.cmd3_fields(Cmd="5", CrashInfo=None)), 10)
            self.assertEqual(status, 200)
            self.assertEqual(len(srv.messages(5)), 1)


if __name__ == "__main__":
    main()
