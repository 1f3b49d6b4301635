"""An address that swallows connection attempts: a listener that never accepts, its backlog kept
full by connections of its own, so that the kernel drops every further SYN and a client's connect
neither succeeds nor fails until the client gives up, as with a server whose packets are lost on
the way."""

import select
import socket

from standins import StoppedOnExit

# Connections made to fill the backlog at most; the first one left pending shows it is full.
FILLERS_AT_MOST = 16


class BlackHole(StoppedOnExit):
    def __init__(self, host, port=0):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(0)
        self.host = host
        self.port = self._listener.getsockname()[1]
        self._fillers = []
        for _ in range(FILLERS_AT_MOST):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex((host, self.port))
            self._fillers.append(filler)
            _, writable, _ = select.select([], [filler], [], 0.5)
            if not writable:
                return
        self.stop()
        raise OSError(f"the backlog of {host}:{self.port} does not fill")

    def stop(self):
        for filler in self._fillers:
            filler.close()
        self._fillers = []
        self._listener.close()
