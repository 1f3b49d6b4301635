"""A stand-in for the operator API server: plain HTTP/1.1 on a loopback port, raw sockets, every
request recorded byte for byte, answers scripted by the test.

Run alone, from tests/e2e, it answers every request with one status code:
    python3 -m standins.operator_server --status 200 --port-file PORT_FILE
"""

import argparse
import os
import socket
import threading
import time

from standins import StoppedOnExit

ENDLESS = object()  # answer 200 with headers, then a body that never ends
SILENT = object()   # accept, read the request, answer nothing


def answer(status, headers=(), body=b"", reason="Reason"):
    """An HTTP/1.1 answer's bytes. reason=None leaves the status line without a reason phrase."""
    status_line = f"HTTP/1.1 {status}" + (f" {reason}" if reason is not None else "")
    lines = [status_line, *headers, f"Content-Length: {len(body)}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class OperatorServer(StoppedOnExit):
    """Serves on 127.0.0.1 (or ::1) from a thread. `respond(index, raw_request)` gives the answer's
    bytes for the index-th request (0-based), or ENDLESS or SILENT."""

    def __init__(self, respond, host="127.0.0.1", port=0):
        self.respond = respond
        self.requests = []
        self.request_times = []
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind((host, port))
        except OSError:
            self.sock.close()
            raise
        self.sock.listen(16)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def authority(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def stop(self):
        self.stopping.set()
        try:
            # Shutting the listener down wakes the accept() that closing alone would leave blocked.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=5)

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            conn.settimeout(10)
            raw = b""
            try:
                while b"\r\n\r\n" not in raw:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    raw += chunk
            except OSError:
                return
            with self.lock:
                index = len(self.requests)
                self.requests.append(raw)
                self.request_times.append(time.monotonic())
            reply = self.respond(index, raw)
            try:
                if reply is SILENT:
                    self.stopping.wait(60)
                elif reply is ENDLESS:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
                    while not self.stopping.is_set():
                        conn.sendall(b"x" * 65536)
                else:
                    conn.sendall(reply)
            except OSError:
                pass


class UnansweringListener:
    """A loopback port whose listener never accepts and whose queue is full, so further connection
    attempts get no answer at all (their SYNs are dropped) until they time out."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        while True:
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(filler)
            # A filler that did not complete shows that the queue is full.
            time.sleep(0.05)
            if filler.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0 or not _connected(filler):
                break
            if len(self.fillers) > 8:
                raise RuntimeError("the listen queue never filled")

    def close(self):
        for s in self.fillers:
            s.close()
        self.sock.close()


def _connected(sock):
    try:
        sock.getpeername()
        return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--port-file", required=True,
                        help="written with the port once the server listens")
    args = parser.parse_args()
    server = OperatorServer(lambda index, raw: answer(args.status, reason="OK"))
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.port))
    os.replace(tmp, args.port_file)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
