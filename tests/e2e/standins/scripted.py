"""A raw TCP server, optionally over real TLS, that plays a script on each connection it accepts:
for the peer faults that no well-behaved stand-in can produce (garbage on the wire, an answer cut
off by a reset, an answer that never comes or never ends). It records every request it reads."""

import socket
import ssl
import threading

from standins import StoppedOnExit

RESET = object()  # end the connection with a TCP reset, mid-answer if anything was sent before
HOLD = object()   # keep the connection open, saying nothing more, until the server stops
NEXT = object()   # read the next request on the same connection and play the script for it


class Pause:
    """Wait `seconds` before the next step, as a server that takes its time to answer."""

    def __init__(self, seconds):
        self.seconds = seconds


class Endless:
    """Send `chunk` again and again until the client goes away or the server stops; with `every`
    (seconds), one chunk each time that long passes, so that no single wait of the client is
    long but the answer never ends."""

    def __init__(self, chunk, every=None):
        self.chunk = chunk
        self.every = every


class ScriptedServer(StoppedOnExit):
    """Listens on `host`; for the index-th connection (0-based) it reads one request (one line, or
    an HTTP request's head and Content-Length body), then plays `script(index, request)`: a list
    of bytes to send and RESET, HOLD, NEXT, Pause or Endless steps. A script that ends without one
    of those closes the connection in good order. With `cert` (cert_file, key_file) it speaks TLS
    first."""

    def __init__(self, script, host="127.0.0.1", cert=None):
        self.script = script
        self.requests = []
        self._context = None
        if cert is not None:
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(*cert)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(16)
        self.host = host
        self.port = self._listener.getsockname()[1]
        self.accepted = 0
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def authority(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def stop(self):
        self._stopping.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self._listener.close()
        self._thread.join(timeout=5)

    def _serve(self):
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                index = self.accepted
                self.accepted += 1
            threading.Thread(target=self._play, args=(connection, index), daemon=True).start()

    def _play(self, raw, index):
        connection = raw
        try:
            raw.settimeout(10)
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self._context is not None:
                connection = self._context.wrap_socket(raw, server_side=True)
            while True:
                request = _read_request(connection)
                if request is None:
                    return
                with self._lock:
                    self.requests.append(request)
                steps = self.script(index, request)
                for step in steps:
                    if step is NEXT:
                        break
                    if step is RESET:
                        # A TLS socket has taken over the connection: the option goes on it.
                        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                              b"\x01\0\0\0\0\0\0\0")
                        connection.close()
                        return
                    if step is HOLD:
                        self._stopping.wait(120)
                        return
                    if isinstance(step, Pause):
                        self._stopping.wait(step.seconds)
                        continue
                    if isinstance(step, Endless):
                        while not self._stopping.is_set():
                            connection.sendall(step.chunk)
                            if step.every is not None:
                                self._stopping.wait(step.every)
                        return
                    connection.sendall(step)
                if not steps or steps[-1] is not NEXT:
                    break
            connection.shutdown(socket.SHUT_RDWR)
        except (OSError, ValueError):
            pass
        finally:
            connection.close()
            raw.close()


def _read_request(connection):
    data = b""
    while b"\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            return None
        data += chunk
    if b" HTTP/1." not in data.split(b"\r\n", 1)[0]:
        return data
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = connection.recv(4096)
        if not chunk:
            return None
        body += chunk
    return head + b"\r\n\r\n" + body
