"""A name server that takes every query and answers none, for the program's bounds on name
lookups, or, once told, answers each "no such name" after a delay. The system resolver reads its servers from /etc/resolv.conf and always asks on port 53,
so the stand-in listens on 127.0.0.1:53 and the program runs in a private mount namespace where
/etc/resolv.conf names it (see `command`). Needs root; standins.private_mount_unavailable() says
why not when it cannot run here."""

import os
import socket
import threading

from standins import StoppedOnExit

# Each query waits the longest the resolver allows before it gives up, once.
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"


class SilentResolver(StoppedOnExit):
    def __init__(self, directory):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self._socket.bind(("127.0.0.1", 53))
        except OSError:
            self._socket.close()
            raise
        self.resolv_conf = os.path.join(directory, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            f.write(RESOLV_CONF)

    def command(self, argv):
        """`argv` run with this resolver as the system's: in a new mount namespace, with the
        stand-in's resolv.conf mounted over /etc/resolv.conf there only."""
        return ["unshare", "--mount", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', self.resolv_conf, *argv]

    def refuse_after(self, seconds):
        """From now on each query gets "no such name" (NXDOMAIN) `seconds` after it came."""
        threading.Thread(target=self._refuse, args=(seconds,), daemon=True).start()

    def _refuse(self, seconds):
        while True:
            try:
                query, sender = self._socket.recvfrom(512)
            except OSError:
                return
            if len(query) < 12:
                continue
            # The query's header with QR, RA and rcode 3 set, no records; the question as asked.
            answer = query[:2] + bytes([0x80 | (query[2] & 0x79), 0x83]) + query[4:6] + \
                bytes(6) + question_of(query)
            threading.Timer(seconds, self._send, (answer, sender)).start()

    def _send(self, answer, sender):
        try:
            self._socket.sendto(answer, sender)
        except OSError:
            pass

    def stop(self):
        self._socket.close()


def question_of(query):
    """The question section of a query with one question: its name's labels, then type and
    class."""
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    return query[12:end + 5]
