#!/usr/bin/env python3
"""The report server's storage: what it acknowledged survives a kill and a restart,
values arrive decoded, and its encodings agree with the reporter's own encoder."""
import concurrent.futures
import io
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

from server_support import BUILD, REPO, main, server_fixture as fx, codec


def small_zip(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return buf.getvalue()


class Durability(unittest.TestCase):
    def test_acknowledged_messages_survive_a_kill(self):
        data_dir = tempfile.mkdtemp(prefix="server_storage_", dir=BUILD)
        self.addCleanup(shutil.rmtree, data_dir, True)
        package = small_zip({"testhost.txt": "report\r\n", "MidDump.dmp": os.urandom(50000)})
        report = "Crash Signature: 0123\r\n中文 report text\r\n"
        sent = [
            (fx.cmd3_fields(), "/cgi-bin/bugreport"),
            (fx.cmd4_fields(detail1=report, detail2=package), "/cgi-bin/bugreport%20"),
            (fx.cmd3_fields(Cmd="5", CrashInfo=None, ErrAdd=None), "/cgi-bin/bugrptex"),
        ]
        # Each message is followed at once by a kill: an answer means it is on disk.
        for fields, path in sent:
            srv = fx.ReportServer(BUILD, port=0, data_dir=data_dir).start()
            status, _ = srv.send(fields, path)
            srv.stop(kill=True)
            self.assertEqual(status, 200)
        # A folder left by a message that never committed must not leak into the next one.
        stale = os.path.join(data_dir, "files", "4")
        os.makedirs(stale)
        with open(os.path.join(stale, "detail1.txt"), "w") as f:
            f.write("left over")
        with fx.ReportServer(BUILD, port=0, data_dir=data_dir) as srv:
            got = srv.messages()
            self.assertEqual([m["cmd"] for m in got], [3, 4, 5])
            cmd4 = got[1]["fields"]
            with open(cmd4["detail1_file"], encoding="utf-8", newline="") as f:
                self.assertEqual(f.read(), report)
            with open(cmd4["detail2_file"], "rb") as f:
                self.assertEqual(f.read(), package)
            self.assertNotIn("detail1", cmd4)
            self.assertEqual(srv.send(fx.cmd4_fields(detail1="new"))[0], 200)
            fourth = srv.wait_for(4, count=2)[-1]
            self.assertEqual(fourth["id"], 4)
            self.assertEqual(os.listdir(stale), ["detail1.txt"])
            with open(fourth["fields"]["detail1_file"], encoding="utf-8") as f:
                self.assertEqual(f.read(), "new")
            self.assertEqual(srv.messages(3)[0]["client"], "127.0.0.1")


class ExactlyOnce(unittest.TestCase):
    def test_a_message_sent_again_is_stored_once(self):
        data_dir = tempfile.mkdtemp(prefix="server_once_", dir=BUILD)
        self.addCleanup(shutil.rmtree, data_dir, True)
        package = small_zip({"MidDump.dmp": os.urandom(2000)})
        cmd3 = fx.cmd3_fields(MID="71")
        cmd4 = fx.cmd4_fields(detail1="text", detail2=package, MID="71")
        with fx.ReportServer(BUILD, port=0, data_dir=data_dir) as srv:
            first = srv.send(cmd3)
            self.assertEqual(first[0], 200)
            self.assertEqual(srv.send(cmd3), first)  # the same answer
            self.assertEqual(srv.send(cmd4)[0], 200)
        # A reporter ended before it removed its copy sends it again after a restart.
        with fx.ReportServer(BUILD, port=0, data_dir=data_dir) as srv:
            self.assertEqual(srv.send(cmd4), (200, b"OK"))
            self.assertEqual(srv.send(fx.cmd3_fields(MID="72"))[0], 200)  # another message
            self.assertEqual([(m["cmd"], m["fields"]["MID"]) for m in srv.messages()],
                             [(3, "71"), (4, "71"), (3, "72")])
            self.assertIn("was stored before as message 2; not stored again", srv.log())
            self.assertEqual(sorted(os.listdir(os.path.join(data_dir, "files"))), ["2"])

    def test_the_same_message_a_day_later_is_stored_again(self):
        sys.path.insert(0, os.path.join(REPO, "server"))
        from store.sqlite_store import SqliteStore
        data_dir = tempfile.mkdtemp(prefix="server_once_", dir=BUILD)
        self.addCleanup(shutil.rmtree, data_dir, True)
        store = SqliteStore(data_dir)
        store.create_schema()
        self.addCleanup(store.close)
        day = 86400.0
        self.assertEqual(store.add(3, "c", {"MID": "1"}, {}, "d1", now=1000.0), (1, False))
        self.assertEqual(store.add(3, "c", {"MID": "1"}, {}, "d1", now=1000.0 + day - 1), (1, True))
        self.assertEqual(store.add(3, "c", {"MID": "1"}, {}, "d1", now=1000.0 + day + 1), (2, False))
        self.assertEqual(store.add(3, "c", {"MID": "1"}, {}, "d1", now=1000.0 + day + 2), (2, True))
        self.assertEqual(store.count(), 2)


class Concurrency(unittest.TestCase):
    def test_many_simultaneous_connections_are_all_answered(self):
        count = 300
        with fx.ReportServer(BUILD, port=0) as srv:
            bodies = [srv.body(fx.cmd3_fields(MID=str(1000 + n))) for n in range(count)]
            socks = [None] * count
            barrier = threading.Barrier(count)

            def connect(n):
                barrier.wait(30)
                socks[n] = socket.create_connection(("127.0.0.1", srv.port), timeout=60)

            threads = [threading.Thread(target=connect, args=(n,)) for n in range(count)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            statuses = []
            for s, body in zip(socks, bodies):
                with s:
                    s.sendall(b"POST /cgi-bin/bugreport HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                    statuses.append(fx_read_status(s))
            self.assertEqual(statuses, [200] * count)
            self.assertEqual(len(srv.messages(3)), count)

    def test_parallel_messages_each_stored_whole(self):
        count = 24
        with fx.ReportServer(BUILD, port=0) as srv:
            texts = ["report %d " % n + "x" * (n * 997) for n in range(count)]
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                statuses = list(pool.map(lambda t: srv.send(fx.cmd4_fields(detail1=t))[0], texts))
            self.assertEqual(statuses, [200] * count)
            got = srv.messages(4)
            self.assertEqual(len({m["id"] for m in got}), count)
            stored = []
            for m in got:
                with open(m["fields"]["detail1_file"], encoding="utf-8") as f:
                    stored.append(f.read())
            self.assertEqual(sorted(stored), sorted(texts))


class Decoding(unittest.TestCase):
    def test_fields_stored_as_text(self):
        b64 = lambda text: codec.url_encode_base64(text.encode("utf-8")).decode("ascii")
        fields = fx.cmd3_fields(AppName="a&b=c", Contact=b64("网吧 cafe"), Ext3=b64("ext three"),
                                AppVer="2031234")
        with fx.ReportServer(BUILD, port=0) as srv:
            self.assertEqual(srv.send(fields)[0], 200)
            # The report URL's trailing blank, escaped or (as some stacks send it) not.
            self.assertEqual(srv.send(fx.cmd4_fields(Account=b64("acc"), UserDescription=b64("[x] 描述")),
                                      "/cgi-bin/bugreport ")[0], 200)
            cmd3 = srv.messages(3)[0]["fields"]
            cmd4 = srv.messages(4)[0]["fields"]
        self.assertEqual(cmd3["AppName"], "a&b=c")  # an "&" in a name arrives intact
        self.assertEqual(cmd3["Contact"], "网吧 cafe")
        self.assertEqual(cmd3["Ext3"], "ext three")
        self.assertEqual(cmd3["CrashInfo"], fields["CrashInfo"])
        self.assertEqual(cmd3["crash_hash"], "000102030405060708090A0B0C0D0E0F")
        self.assertEqual(cmd3["version_text"], "2.03.1234")
        self.assertEqual((cmd4["Account"], cmd4["UserDescription"]), ("acc", "[x] 描述"))
        self.assertNotIn("detail1_file", cmd4)


    def test_compiled_cipher_is_the_reference_schedule(self):
        from payload import rc4
        self.assertTrue(rc4.compiled(), "libcrypto's RC4 did not load")
        data = os.urandom(70001)
        for key in (b"K" * 5, bytes(range(37)), os.urandom(256)):
            self.assertEqual(rc4.rc4(key, data), rc4.rc4_python(key, data))
        self.assertEqual(rc4.rc4(b"key", b""), b"")


class ReporterEncoder(unittest.TestCase):
    """The server against the reporter's own EncryptPayload/DecryptPayload (codec_tool.exe)."""

    def run_tool(self, mode, inputs):
        folder = tempfile.mkdtemp(prefix="server_codec_", dir=BUILD)
        self.addCleanup(shutil.rmtree, folder, True)
        for name, data in inputs.items():
            with open(os.path.join(folder, name + ".in"), "wb") as f:
                f.write(data)
        proc = subprocess.run([os.path.join(REPO, "tools", "wine-run.sh"),
                               os.path.join(BUILD, "bin", "codec_tool.exe"), mode,
                               "Z:" + folder.replace("/", "\\")], capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = {}
        for name in inputs:
            with open(os.path.join(folder, name + ".out"), "rb") as f:
                out[name] = f.read()
        return out

    def test_reporter_enciphered_message_and_answer(self):
        self.assertTrue(os.path.exists(os.path.join(BUILD, "bin", "codec_tool.exe")),
                        "codec_tool.exe missing from the build")
        fields = fx.cmd3_fields(AppName="主机", ModuleName="x.dll")
        text = codec.join_fields(fields)
        config = '<?xml version="1.0"?><C><RE><FLAG>2</FLAG><MSG>更新</MSG></RE></C>'
        rules = {"default": {"nRet": 1, "config": config}}
        with fx.ReportServer(BUILD, port=0, rules=rules) as srv:
            data = self.run_tool("encrypt", {"cmd3": text})["cmd3"]
            status, answer = srv.post(b"Key=1&Data=" + data)
            self.assertEqual(status, 200)
            stored = srv.messages(3)[0]["fields"]
        self.assertEqual(stored["AppName"], "主机")
        self.assertEqual(stored["ModuleName"], "x.dll")
        pairs = dict(p.split(b"=", 1) for p in answer.split(b"&"))
        inner = self.run_tool("decrypt", {"ack": pairs[b"data"]})["ack"]
        n_ret, _, config_value = inner.partition(b"&Config=")
        self.assertEqual(n_ret, b"nRet=1")
        document = self.run_tool("urlb64dec", {"config": config_value})["config"]
        self.assertEqual(document.decode("utf-8"), config)


def fx_read_status(s):
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return int(data.split(b" ", 2)[1]) if data else None


if __name__ == "__main__":
    main()
