"""WeChat's answer to every post, D milliseconds after the request has arrived, behind the
benchmark's nginx: a distant server's answer time, without a thread or a blocked read per request,
so that any number of requests can wait at once and none holds up another.

    python3 bench/answer.py --socket PATH [--latency-ms D]

Listens on the Unix socket PATH (removed first if it is there) and speaks just what nginx sends
its upstream: HTTP/1.1 requests on kept-alive connections, bodies with a Content-Length. Every
request, whatever its target, is answered 200 with {"errcode":0,"errmsg":"ok"}; a request it
cannot read (a chunked body, a malformed head) gets 400 and the connection is closed. Runs until
it is sent SIGTERM or SIGINT, and prints nothing."""

import argparse
import asyncio
import os
import signal

ANSWER_BODY = b'{"errcode":0,"errmsg":"ok"}'
ANSWER = (b"HTTP/1.1 200 OK\r\n"
          b"Content-Type: application/json\r\n"
          b"Content-Length: " + str(len(ANSWER_BODY)).encode() + b"\r\n"
          b"\r\n" + ANSWER_BODY)
BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
# A head longer than this is not one nginx would send.
MAX_HEAD = 64 * 1024
# nginx may open a connection for every request waiting at once, all in the same instant.
BACKLOG = 1024


class Connection(asyncio.Protocol):
    """One upstream connection from nginx. Answers go out in the order their requests came, each
    at its own arrival time plus the latency; with one latency for all, that order is kept by the
    timers themselves."""

    def __init__(self, latency):
        self.latency = latency
        self.loop = asyncio.get_running_loop()
        self.transport = None
        self.buffer = bytearray()
        self.closing = False

    def connection_made(self, transport):
        self.transport = transport

    def connection_lost(self, exc):
        self.closing = True

    def data_received(self, data):
        self.buffer += data
        while not self.closing:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > MAX_HEAD:
                    self.refuse()
                return
            length, keep = self.parse_head(bytes(self.buffer[:end]))
            if length is None:
                self.refuse()
                return
            total = end + 4 + length
            if len(self.buffer) < total:
                return
            del self.buffer[:total]
            arrived = self.loop.time()
            self.loop.call_at(arrived + self.latency, self.answer, keep)
            if not keep:
                self.closing = True

    @staticmethod
    def parse_head(head):
        """(body length, whether the connection stays open), or (None, False) when the request
        is not one this server reads."""
        lines = head.split(b"\r\n")
        if len(lines[0].split(b" ")) != 3:
            return None, False
        length, keep = 0, lines[0].endswith(b"HTTP/1.1")
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            name, value = name.strip().lower(), value.strip().lower()
            if name == b"content-length":
                if not value.isdigit():
                    return None, False
                length = int(value)
            elif name == b"transfer-encoding":
                return None, False
            elif name == b"connection":
                keep = value != b"close" and (keep or value == b"keep-alive")
        return length, keep

    def answer(self, keep):
        if self.transport.is_closing():
            return
        self.transport.write(ANSWER)
        if not keep:
            self.transport.close()

    def refuse(self):
        self.closing = True
        self.transport.write(BAD_REQUEST)
        self.transport.close()


async def serve(path, latency):
    if os.path.exists(path):
        os.unlink(path)
    loop = asyncio.get_running_loop()
    server = await loop.create_unix_server(lambda: Connection(latency), path, backlog=BACKLOG)
    stopped = loop.create_future()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stopped.set_result, None)
    async with server:
        await stopped
    os.unlink(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True, help="the Unix socket to listen on")
    parser.add_argument("--latency-ms", type=float, default=0.0,
                        help="milliseconds from a request's arrival to its answer (default 0)")
    args = parser.parse_args()
    if args.latency_ms < 0:
        parser.error("--latency-ms must not be negative")
    asyncio.run(serve(args.socket, args.latency_ms / 1000))


if __name__ == "__main__":
    main()
