"""A TCP server that accepts connections and never says anything: a server that does not answer,
for the client's time limits. Given `reply`, it instead answers the first bytes it receives on a
connection with those bytes and closes it: a server that does not speak the expected protocol.
It records how many connections it accepted."""

import socket
import threading

from standins import StoppedOnExit


class SilentServer(StoppedOnExit):
    def __init__(self, host="127.0.0.1", reply=None):
        self.reply = reply
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.bind((host, 0))
        self._listener.listen(16)
        self.host = host
        self.port = self._listener.getsockname()[1]
        self.accepted = 0
        self._held = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            self.accepted += 1
            self._held.append(connection)
            if self.reply is not None:
                threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection):
        try:
            connection.settimeout(5)
            if connection.recv(4096):
                connection.sendall(self.reply)
            connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def stop(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self._listener.close()
        for connection in self._held:
            connection.close()
        self._thread.join(timeout=2)
