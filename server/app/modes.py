"""The fault modes tests choose: after a message is stored, answer it as a broken
server would (hang, trickle, garbage) or normally."""
import asyncio
import os

from app import http
from app.log import log

HANG_LIMIT = 600.0


async def answer_in_mode(worker, writer, client, reply):
    mode = worker.ctx.mode
    if mode == "hang":
        log("mode hang: holding the connection of %s unanswered" % client)
        try:
            await asyncio.wait_for(worker.stopping.wait(), HANG_LIMIT)
        except asyncio.TimeoutError:
            pass
        return
    if mode == "garbage":
        reply = os.urandom(200) + b"&key=&&data==%%ZZ\0" + os.urandom(50)
    if mode != "trickle":
        await worker.send(writer, 200, reply)
        return
    data = http.response_head(200, len(reply), "text/plain") + reply
    delay = worker.ctx.trickle_delay
    log("mode trickle: %d bytes, one each %.2f s" % (len(data), delay))
    for i in range(len(data)):
        try:
            await asyncio.wait_for(worker.stopping.wait(), delay)
            return
        except asyncio.TimeoutError:
            pass
        writer.write(data[i:i + 1])
        await asyncio.wait_for(writer.drain(), worker.limits.request_timeout)
