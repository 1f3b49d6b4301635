"""A TCP relay that puts a server far away: every chunk the server sends reaches the client `delay`
seconds later, in order, while the client's bytes go straight through, as over a long link.
Answers can also be held back for good (a server that stops answering) and every connection
closed at once (a server that restarts). Records how many connections it relayed and, for
memcached's text protocol, the most requests a client had out at once with no answer yet (each
answer ends with END), which shows whether a client pipelines its requests whatever the speed of
the machine."""

import queue
import socket
import threading
import time

from standins import StoppedOnExit


class DelayProxy(StoppedOnExit):
    def __init__(self, target_host, target_port, delay, host="127.0.0.1"):
        self.target = (target_host, target_port)
        self.delay = delay
        self.accepted = 0
        self.requests = 0  # lines the clients sent
        self.answers = 0  # answers delivered to the clients (END lines)
        self.most_outstanding = 0  # requests out at once without their answer, at most
        self._close_after = None
        self._on_requests = None
        self._silent = threading.Event()
        self._connections = []
        self._lock = threading.Lock()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(64)
        self.host = host
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def stop_answering(self):
        """From now on, nothing the server sends reaches any client."""
        self._silent.set()

    def close_after_requests(self, count):
        """Closes every connection as soon as the clients have sent `count` lines in all: the
        answers to the last ones are then still on their way."""
        self._close_after = count

    def on_requests(self, count, action):
        """Calls `action` once, from the relay itself, as soon as the clients have sent `count`
        lines in all: sooner than a test that polls the count could."""
        self._on_requests = (count, action)

    def close_connections(self):
        """Closes every connection relayed so far, both ways."""
        with self._lock:
            connections, self._connections = self._connections, []
        for sock in connections:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def stop(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self.close_connections()

    def _serve(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()
                continue
            for sock in (client, server):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self.accepted += 1
                self._connections += [client, server]
            pending = queue.Queue()
            threading.Thread(target=self._forward_requests, args=(client, server),
                             daemon=True).start()
            threading.Thread(target=self._collect, args=(server, pending), daemon=True).start()
            threading.Thread(target=self._deliver, args=(pending, client), daemon=True).start()

    def _forward_requests(self, client, server):
        try:
            while chunk := client.recv(65536):
                server.sendall(chunk)
                with self._lock:
                    self.requests += chunk.count(b"\r\n")
                    self.most_outstanding = max(self.most_outstanding,
                                                self.requests - self.answers)
                    due = self._close_after is not None and self.requests >= self._close_after
                    if due:
                        self._close_after = None
                    hook = self._on_requests
                    if hook is not None and self.requests >= hook[0]:
                        self._on_requests = None
                    else:
                        hook = None
                if due:
                    self.close_connections()
                if hook is not None:
                    hook[1]()
        except OSError:
            pass
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _collect(self, server, pending):
        try:
            while chunk := server.recv(65536):
                pending.put((time.monotonic() + self.delay, chunk))
        except OSError:
            pass
        pending.put((time.monotonic() + self.delay, None))

    def _deliver(self, pending, client):
        while True:
            due, chunk = pending.get()
            time.sleep(max(0.0, due - time.monotonic()))
            if self._silent.is_set():
                return
            try:
                if chunk is None:
                    client.shutdown(socket.SHUT_WR)
                    return
                client.sendall(chunk)
                with self._lock:
                    self.answers += chunk.count(b"END\r\n")
            except OSError:
                return
