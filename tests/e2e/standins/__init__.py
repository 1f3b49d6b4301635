"""Stand-ins for the servers the program talks to, for the end-to-end tests and demos: each is
started on a free loopback port by whoever uses it and stopped again by it. Standard library only,
plus the memcached and openssl commands."""

import socket


def free_port(host="127.0.0.1"):
    """A TCP port nothing listens on right now."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class StoppedOnExit:
    """Lets a stand-in with a stop() method serve as a context manager."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
