"""Stand-ins for the servers the program talks to, for the end-to-end tests and demos: each is
started on a free loopback port by whoever uses it and stopped again by it. Standard library only,
plus the memcached and openssl commands."""

import os
import socket
import subprocess


def free_port(host="127.0.0.1"):
    """A TCP port nothing listens on right now."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def private_mount_unavailable():
    """Why a process here cannot make a private mount namespace and mount in it (root and
    unshare are needed), or None when it can: for stand-ins that put a file system or a file of
    their own where the program looks."""
    if os.geteuid() != 0:
        return "needs root"
    probe = subprocess.run(["unshare", "--mount", "sh", "-c",
                            "mount -t tmpfs -o size=4k tmpfs /mnt"], capture_output=True)
    if probe.returncode != 0:
        return "no private mount namespace: " + probe.stderr.decode(errors="replace").strip()
    return None


class StoppedOnExit:
    """Lets a stand-in with a stop() method serve as a context manager."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
