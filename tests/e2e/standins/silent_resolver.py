"""A name server that takes every query and answers none, for the program's bounds on name
lookups. The system resolver reads its servers from /etc/resolv.conf and always asks on port 53,
so the stand-in listens on 127.0.0.1:53 and the program runs in a private mount namespace where
/etc/resolv.conf names it (see `command`). Needs root; standins.private_mount_unavailable() says
why not when it cannot run here."""

import os
import socket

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

    def stop(self):
        self._socket.close()
