"""A name server that takes every query and answers none, for the program's bounds on name
lookups, or, once told, answers each "no such name", or each name with one address, after a
delay: a slow name server. It counts the questions it was asked. The system resolver reads its servers from /etc/resolv.conf and always asks on port 53,
so the stand-in listens on 127.0.0.1:53 and the program runs in a private mount namespace where
/etc/resolv.conf names it (see `command`). Needs root; standins.private_mount_unavailable() says
why not when it cannot run here."""

import os
import socket
import struct
import threading
import time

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
        self._stopped = False
        self.questions = []  # (name, type) of each query, in the order they came
        self.asked_at = []  # time.monotonic() when each came
        self._lock = threading.Lock()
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
        self._answer_after(seconds, lambda query: query[:2] + bytes([0x80 | (query[2] & 0x79),
                                                                      0x83]) +
                           query[4:6] + bytes(6) + question_of(query))

    def answer_after(self, seconds, address="127.0.0.1"):
        """From now on each query gets its answer `seconds` after it came: for any name, IPv4
        addresses (`address`, one or a list, in that order) to a question of type A, and no
        record, with no error, to any other (AAAA): a slow name server that knows every name.
        answer_with() changes the addresses given from then on."""
        self.answer_with(address)

        def answer(query):
            question = question_of(query)
            qtype = struct.unpack("!H", question[-4:-2])[0]
            records = []
            if qtype == 1:
                # The question's name by a pointer to it, type A, class IN, 0 s (nothing keeps
                # it), 4 bytes.
                with self._lock:
                    addresses = list(self._addresses)
                records = [b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) + socket.inet_aton(a)
                           for a in addresses]
            return (query[:2] + bytes([0x80 | (query[2] & 0x79), 0x80]) + query[4:6] +
                    struct.pack("!HHH", len(records), 0, 0) + question + b"".join(records))

        self._answer_after(seconds, answer)

    def note_only(self):
        """From now on each query is noted in `questions` and answered never: a silent server
        whose questions a test can wait for."""
        self._answer_after(None, None)

    def answer_with(self, address):
        """The addresses (one, or a list in order) that questions of type A get from now on."""
        with self._lock:
            self._addresses = [address] if isinstance(address, str) else list(address)

    def names_asked(self):
        """How many times each name was asked for, any type: {name: count}."""
        with self._lock:
            asked = {}
            for name, _ in self.questions:
                asked[name] = asked.get(name, 0) + 1
            return asked

    def _answer_after(self, seconds, answer_for):
        threading.Thread(target=self._serve, args=(seconds, answer_for), daemon=True).start()

    def _serve(self, seconds, answer_for):
        while True:
            try:
                query, sender = self._socket.recvfrom(512)
            except OSError:
                return
            if self._stopped:
                return
            if len(query) < 12:
                continue
            with self._lock:
                self.questions.append(name_and_type(query))
                self.asked_at.append(time.monotonic())
            if answer_for is not None:
                threading.Timer(seconds, self._send, (answer_for(query), sender)).start()

    def _send(self, answer, sender):
        try:
            self._socket.sendto(answer, sender)
        except OSError:
            pass

    def stop(self):
        # A thread blocked in recvfrom keeps the socket, and port 53 with it, until it returns:
        # shutting the socket down wakes it, so that the next stand-in can bind the port.
        self._stopped = True
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()


def question_of(query):
    """The question section of a query with one question: its name's labels, then type and
    class."""
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    return query[12:end + 5]


def name_and_type(query):
    """The name asked for ("wechat.test") and the question's type (1 for A, 28 for AAAA)."""
    labels, end = [], 12
    while end < len(query) and query[end] != 0:
        labels.append(query[end + 1:end + 1 + query[end]].decode(errors="replace"))
        end += 1 + query[end]
    qtype = struct.unpack("!H", query[end + 1:end + 3])[0] if end + 3 <= len(query) else 0
    return ".".join(labels), qtype
