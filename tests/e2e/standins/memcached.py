"""A real memcached server on a free loopback port, started as a child process and stopped by its
PID, with a small text-protocol client to fill and inspect it."""

import os
import pwd
import signal
import socket
import subprocess
import time

from standins import StoppedOnExit, free_port



class MemcachedServer(StoppedOnExit):
    """Starts memcached in the foreground, its log in `log_file`: with -vv (every command logged,
    see retrievals()) unless `verbose` is false, for runs where logging would cost too much. Use as
    a context manager, or call stop()."""

    def __init__(self, log_file, host="127.0.0.1", verbose=True):
        self.host = host
        self.log_file = log_file
        self.verbose = verbose
        for _ in range(5):
            self.port = free_port(host)
            if self._start():
                return
        raise RuntimeError("memcached did not start")

    def _start(self):
        args = ["memcached", "-l", self.host, "-p", str(self.port), "-U", "0"]
        if self.verbose:
            args.append("-vv")
        if os.geteuid() == 0:
            args += ["-u", pwd.getpwuid(0).pw_name]
        with open(self.log_file, "ab") as log:
            self.process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        if self._wait_until_listening():
            return True
        self.stop()
        return False

    def restart(self):
        """Stops the server, which closes every connection to it, and starts a new one, empty, on
        the same port, as a restart by a service manager would."""
        self.stop()
        if not self._start():
            raise RuntimeError("memcached did not start again")

    @property
    def address(self):
        """host:port as the program's settings want it."""
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def _wait_until_listening(self, seconds=5):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection((self.host, self.port), timeout=0.2):
                    return True
            except OSError:
                time.sleep(0.02)
        return False

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()

    def _command(self, request, until):
        with socket.create_connection((self.host, self.port), timeout=2) as s:
            s.sendall(request)
            data = b""
            while not any(data.endswith(end) for end in until):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data

    def set(self, key, value):
        if isinstance(value, str):
            value = value.encode()
        reply = self._command(b"set %s 0 0 %d\r\n%s\r\n" % (key.encode(), len(value), value),
                              [b"\r\n"])
        if reply != b"STORED\r\n":
            raise RuntimeError(f"memcached set: {reply!r}")

    def delete(self, key):
        self._command(b"delete %s\r\n" % key.encode(), [b"\r\n"])

    def stats(self):
        reply = self._command(b"stats\r\n", [b"END\r\n"])
        result = {}
        for line in reply.decode().splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[0] == "STAT":
                result[parts[1]] = parts[2]
        return result

    def reads(self):
        """How many keys have been fetched (get and gets alike) since the server started."""
        return int(self.stats()["cmd_get"])

    def retrievals(self):
        """The retrieval commands in the server's log, e.g. [("gets", "wx...")], in order."""
        with open(self.log_file, "rb") as f:
            log = f.read().decode(errors="replace")
        found = []
        for line in log.splitlines():
            # -vv logs each command as "<FD COMMAND ARGS".
            if line.startswith("<"):
                words = line.split()
                if len(words) >= 3 and words[1] in ("get", "gets", "gat", "gats"):
                    found.append((words[1], words[2]))
        return found
