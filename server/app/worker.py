"""One worker process: an event loop that reads requests from many connections at
once, each under one time limit, and hands the CPU work to two small thread pools
(small messages such as CMD3 never wait behind a large CMD4)."""
import asyncio
import concurrent.futures
import os
import signal
import socket
import struct
import threading

from app import http
from app.downloads import Download, open_file, stored_file
from app.log import log
from app.modes import answer_in_mode
from app.reports import COMMANDS_OF_PATH, handle_report
from page.crash_page import render_page
from payload.errors import BadInput

PORTAL_PAGE = (b"<!DOCTYPE html><html><head><title>Sign in</title></head>"
               b"<body><form>Sign in to use the network</form></body></html>")

ASSIST_PATH = "/site_media/NuvoTroubleShoot.exe"
# Bodies up to this size go to the pool of small messages.
SMALL_BODY = 256 * 1024
HANDSHAKE_TIMEOUT = 10.0
LARGE_NICE = 10


class Limits:
    def __init__(self, max_body, request_timeout=60.0, head_timeout=10.0, max_connections=1000,
                 body_budget=512 << 20):
        self.max_body = max_body
        self.request_timeout = request_timeout
        self.head_timeout = head_timeout
        self.max_connections = max_connections
        self.body_budget = body_budget


class Worker:
    def __init__(self, ctx, listeners, tls=None):
        """listeners: [(listening socket, is_assist)]; tls: an SSLContext or None."""
        self.ctx = ctx
        self.limits = ctx.limits
        self.listeners = listeners
        self.tls = tls
        self.small = concurrent.futures.ThreadPoolExecutor(4, thread_name_prefix="small")
        self.large = concurrent.futures.ThreadPoolExecutor(2, thread_name_prefix="large",
                                                           initializer=lower_priority)
        self.body_reserved = 0
        self.tasks = set()

    # -- life cycle
    def run(self):
        asyncio.run(self.main())
        self.small.shutdown(wait=True, cancel_futures=True)
        self.large.shutdown(wait=True, cancel_futures=True)

    async def main(self):
        loop = asyncio.get_running_loop()
        self.stopping = asyncio.Event()
        self.ctx.stopping_async = self.stopping
        loop.add_signal_handler(signal.SIGTERM, self.stopping.set)
        loop.add_signal_handler(signal.SIGINT, self.stopping.set)
        self.slots = asyncio.Semaphore(self.limits.max_connections)
        accepting = [asyncio.create_task(self.accept(sock, is_assist)) for sock, is_assist in self.listeners]
        await self.stopping.wait()
        for t in accepting:
            t.cancel()
        if self.tasks:
            await asyncio.wait(list(self.tasks), timeout=10)

    async def accept(self, sock, is_assist):
        loop = asyncio.get_running_loop()
        while True:
            await self.slots.acquire()
            try:
                conn, addr = await loop.sock_accept(sock)
            except (BlockingIOError, InterruptedError, ConnectionAbortedError):
                self.slots.release()
                continue
            except OSError as e:  # out of descriptors: wait for one to be freed
                self.slots.release()
                log("cannot accept a connection: %s" % e)
                await asyncio.sleep(0.2)
                continue
            task = asyncio.create_task(self.connection(conn, addr[0], is_assist))
            self.tasks.add(task)
            task.add_done_callback(self.connection_done)

    def connection_done(self, task):
        self.tasks.discard(task)
        self.slots.release()

    # -- one connection
    async def connection(self, conn, client, is_assist):
        loop = asyncio.get_running_loop()
        writer = None
        try:
            reader = asyncio.StreamReader(limit=http.MAX_HEAD, loop=loop)
            protocol = asyncio.StreamReaderProtocol(reader, loop=loop)
            transport, _ = await loop.connect_accepted_socket(
                lambda: protocol, conn, ssl=self.tls,
                ssl_handshake_timeout=HANDSHAKE_TIMEOUT if self.tls else None)
            writer = asyncio.StreamWriter(transport, protocol, reader, loop)
            await self.exchange(reader, writer, client, is_assist)
        except (ConnectionError, OSError) as e:
            log("client %s went away: %s" % (client, e))
        except Exception as e:  # a fault of ours: the client still gets an answer
            log("internal error serving %s: %r" % (client, e))
            if writer is not None and not writer.is_closing():
                await self.send(writer, 500, b"500 internal error\n")
        finally:
            if writer is not None:
                writer.close()
            else:
                conn.close()

    async def exchange(self, reader, writer, client, is_assist):
        deadline = asyncio.get_running_loop().time() + self.limits.request_timeout
        try:
            head = await http.read_head(reader, self.limits.head_timeout)
            if head is None:
                return
            request = http.parse_head(head, client)
            request.deadline = deadline
            await self.dispatch(request, reader, writer, is_assist)
        except BadInput as e:
            log("refused %d from %s: %s" % (e.status, client, e.reason))
            await self.send(writer, e.status, ("%d %s\n" % (e.status, e.reason)).encode("utf-8"))
        except asyncio.TimeoutError:
            # The one time limit of a request: its head and body in, its answer out.
            log("refused 408 from %s: request not complete within its time limit" % client)
            await self.send(writer, 408, b"408 request not complete in time\n")

    async def dispatch(self, request, reader, writer, is_assist):
        path = request.path
        if request.method == "POST" and not is_assist:
            await self.post(request, reader, writer)
        elif request.method in ("GET", "HEAD"):
            await self.get(request, writer, is_assist)
        elif path in COMMANDS_OF_PATH:
            await self.refuse(writer, request, 405, "the report paths take POST")
        else:
            await self.refuse(writer, request, 405 if not is_assist else 404, "method %s not served" % request.method)

    async def refuse(self, writer, request, status, reason):
        log("refused %d from %s on %s: %s" % (status, request.client, request.target[:200], reason))
        await self.send(writer, status, ("%d %s\n" % (status, reason)).encode("utf-8"), head_only=request.method == "HEAD")

    async def send(self, writer, status, body, ctype="text/plain; charset=utf-8", extra=None, head_only=False):
        writer.write(http.response_head(status, len(body), ctype, extra))
        if not head_only:
            writer.write(body)
        await asyncio.wait_for(writer.drain(), self.limits.request_timeout)

    # -- POST: the report messages
    async def post(self, request, reader, writer):
        path = request.path
        if path not in COMMANDS_OF_PATH:
            await self.refuse(writer, request, 404, "no such path")
            return
        length = http.body_length(request)
        if length is None:
            await self.refuse(writer, request, 411, "no Content-Length")
            return
        if length > self.limits.max_body:
            await self.refuse(writer, request, 413, "body of %d bytes is over the limit of %d"
                              % (length, self.limits.max_body))
            return
        # Large bodies share a budget; small ones (CMD3, CMD5) are bounded by the
        # connections and never wait for it.
        reserved = length if length > SMALL_BODY else 0
        if reserved and self.body_reserved + reserved > self.limits.body_budget:
            await self.refuse(writer, request, 503, "busy: %d bytes of bodies are being read" % self.body_reserved)
            return
        self.body_reserved += reserved
        try:
            try:
                left = request.deadline - asyncio.get_running_loop().time()
                body = await asyncio.wait_for(reader.readexactly(length), max(left, 0.001))
            except asyncio.IncompleteReadError as e:
                log("client %s closed after %d of %d bytes" % (request.client, len(e.partial), length))
                return
            if self.ctx.mode in ("portal", "error500"):
                # What stands between the client and a server that never sees the
                # message: a captive portal's page, or a failing proxy or back end.
                log("mode %s: not storing the message of %s" % (self.ctx.mode, request.client))
                if self.ctx.mode == "portal":
                    await self.send(writer, 200, PORTAL_PAGE, "text/html; charset=utf-8")
                else:
                    await self.send(writer, 500, b"500 the server cannot take it now\n")
                return
            if self.ctx.mode == "reset":
                log("mode reset: resetting the connection of %s" % request.client)
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
                return
            pool = self.small if length <= SMALL_BODY else self.large
            status, reply = await asyncio.get_running_loop().run_in_executor(
                pool, handle_report, self.ctx, path, body, request.client)
            del body
        finally:
            self.body_reserved -= reserved
        if status != 200:
            await self.send(writer, status, reply)
            return
        await answer_in_mode(self, writer, request.client, reply)

    # -- GET: the page, the files and (on the assist port) the assist tool
    async def get(self, request, writer, is_assist):
        loop = asyncio.get_running_loop()
        path = request.path
        head_only = request.method == "HEAD"
        if is_assist:
            if path != ASSIST_PATH:
                await self.refuse(writer, request, 404, "no such file")
                return
            result = await loop.run_in_executor(self.small, open_assist, self.ctx.assist_file)
            if isinstance(result, Download):
                log("assist tool (%d bytes) to %s" % (result.length, request.client))
        elif path in COMMANDS_OF_PATH:
            await self.refuse(writer, request, 405, "the report paths take POST")
            return
        elif not await self.page_allowed(request, writer):
            return
        elif path == "/" or path.startswith("/crash/"):
            page = await loop.run_in_executor(self.large, render_page, self.ctx.store, request.target,
                                              self.ctx.symbols)
            if page is None:
                await self.refuse(writer, request, 404, "no such crash")
                return
            await self.send(writer, 200, page.encode("utf-8"), "text/html; charset=utf-8", head_only=head_only)
            return
        elif path.startswith("/files/"):
            result = await loop.run_in_executor(self.small, stored_file, self.ctx.store, path)
        else:
            await self.refuse(writer, request, 404, "no such page")
            return
        if not isinstance(result, Download):
            await self.refuse(writer, request, *result)
            return
        await self.stream(writer, result, head_only)

    async def page_allowed(self, request, writer):
        """The page and the stored files are for the team only (see page_access)."""
        refused = await asyncio.get_running_loop().run_in_executor(
            self.small, self.ctx.page_access.check, request.header("authorization"))
        if refused is None:
            return True
        status, reason, extra = refused
        log("refused %d from %s on %s: %s" % (status, request.client, request.target[:200], reason))
        await self.send(writer, status, ("%d %s\n" % (status, reason)).encode("utf-8"), extra=extra)
        return False

    async def stream(self, writer, download, head_only):
        loop = asyncio.get_running_loop()
        writer.write(http.response_head(200, download.length, download.ctype, download.extra))
        if head_only:
            await writer.drain()
            return
        sent = 0
        chunks = download.chunks
        while sent < download.length:
            chunk = await loop.run_in_executor(self.small, next, chunks, None)
            if chunk is None:
                break
            writer.write(chunk)
            sent += len(chunk)
            await asyncio.wait_for(writer.drain(), self.limits.request_timeout)
        if sent != download.length:
            log("download cut short at %d of %d bytes" % (sent, download.length))
            writer.transport.abort()


def lower_priority():
    """Large messages yield the processor to small ones: a CMD3 waiting behind a 5 MiB
    CMD4 is what makes a reporter give up its details."""
    try:
        os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), LARGE_NICE)
    except OSError:
        pass


def open_assist(path):
    try:
        return open_file(path, "application/octet-stream")
    except (OSError, TypeError) as e:
        return 404, "assist tool unavailable: %s" % getattr(e, "strerror", e)
