"""The progress line of the delivery: the real binary with its standard error on a pseudo-terminal,
against a real memcached, the operator stand-in and the WeChat stand-in over TLS. What reaches the
terminal is replayed on a small screen model (carriage return, erase to line end, line feed), so
the test sees what a person would be left with."""

import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import tty
import unittest

from harness import NOTIFIER_BIN, TEST_APP_ID, NotifierTestCase, encipher
from standins.memcached import MemcachedServer
from standins.operator_server import OperatorServer, answer
from standins.tls import CertificateAuthority
from standins.wechat import OK, WechatStandin

RECIPIENTS = [f"oProgressRecipient{i:03d}" for i in range(30)]
# Recipients 7 and 19 (counted from 1) are refused by WeChat.
REFUSED = (7, 19)
PROGRESS = re.compile(rb"notifier: \d+/30 done, \d+ failed, ")


def screen(output):
    """The screen lines that `output` leaves behind on a terminal that knows only carriage
    return, line feed and erase to the end of the line."""
    lines, line, column = [], [], 0
    for token in re.findall(rb"\x1b\[K|[\r\n]|[^\r\n\x1b]+|\x1b", output):
        if token == b"\r":
            column = 0
        elif token == b"\n":
            lines.append(bytes(line))
            line, column = [], 0
        elif token == b"\x1b[K":
            del line[column:]
        else:
            for b in token:
                if column < len(line):
                    line[column] = b
                else:
                    line.append(b)
                column += 1
    lines.append(bytes(line))
    return lines


class ProgressTest(NotifierTestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix="notifier-pki-")
        cls.ca = CertificateAuthority(cls.pki)
        cls.cert = cls.ca.issue("wechat-standin")
        cls.oids = [encipher(r) for r in RECIPIENTS]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.memcached = MemcachedServer(os.path.join(self.dir, "memcached.log"))
        self.addCleanup(self.memcached.stop)
        self.memcached.set(TEST_APP_ID, '{"value":"TOKEN-progress","errmsg":""}')
        self.operator = OperatorServer(lambda index, raw: answer(200, reason="OK"))
        self.addCleanup(self.operator.stop)
        refused = (200, {"errcode": 40003, "errmsg": "invalid openid"})
        self.wechat = WechatStandin(*self.cert, [refused if i + 1 in REFUSED else OK
                                                 for i in range(len(RECIPIENTS))])
        self.addCleanup(self.wechat.stop)
        self.write_message("notice")
        self.write_config(self.oids)

    def env(self):
        return self.settings(NOTIFIER_STATUS_HOST=self.operator.authority,
                             NOTIFIER_TOKEN_CACHE=self.memcached.address,
                             NOTIFIER_WECHAT_API=self.wechat.url,
                             SSL_CERT_FILE=self.ca.cert_file)

    def run_on_terminal(self):
        """Runs the binary with standard error on a pseudo-terminal: (stdout, terminal bytes,
        exit status)."""
        master, slave = pty.openpty()
        tty.setraw(slave)  # no line-end translation: the bytes arrive as written
        try:
            process = subprocess.Popen([NOTIFIER_BIN], env=self.env(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=slave)
        finally:
            os.close(slave)
        terminal = b""
        try:
            while True:
                ready, _, _ = select.select([master], [], [], 60)
                if not ready:
                    process.kill()
                    self.fail("no output and no end within 60 s")
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the last holder of the terminal's other end closed it
                    break
                if not chunk:
                    break
                terminal += chunk
        finally:
            os.close(master)
        stdout = process.stdout.read()
        process.stdout.close()
        return stdout, terminal, process.wait(timeout=60)

    def test_progress_on_a_terminal_makes_way_for_failures_and_is_cleared(self):
        stdout, terminal, status = self.run_on_terminal()
        self.assertEqual(status, 0, terminal)
        self.assertEqual(stdout, b"200\n")
        self.assertEqual(len(self.wechat.posts()), len(RECIPIENTS))

        self.assertRegex(terminal, rb"\rnotifier: \d+/30 done, \d+ failed, [-\d]+/s, [-:\d]+ left")
        self.assertTrue(terminal.endswith(b"account)\n"), terminal[-200:])
        # What stays on the screen: the failure lines whole, then the summary, then an empty
        # line for the shell; no progress text anywhere.
        want = [b"notifier: recipient %d: not delivered: errcode: 40003, errmsg: invalid openid "
                b"(not an OpenID of this account: a wrong identifier key or IV, or a list made "
                b"for another account)" % n for n in REFUSED]
        want += [b"notifier: 2 of 30 deliveries failed: 2 errcode 40003 (not an OpenID of this "
                 b"account)", b""]
        self.assertEqual(screen(terminal), want, terminal)
        # Each progress line drawn is erased (carriage return, erase line) or drawn over by the
        # next one before anything else is written.
        for drawn in PROGRESS.finditer(terminal):
            end = terminal.index(b"\x1b[K", drawn.end()) + 3
            follows = terminal[end:]
            self.assertTrue(follows.startswith(b"\r\x1b[K") or PROGRESS.match(follows, 1),
                            terminal[drawn.start():])

    def test_nothing_of_it_on_a_pipe(self):
        result = self.run_notifier(env=self.env())
        self.assertEqual(result.stdout, b"200\n")
        self.assertNotRegex(result.stderr, PROGRESS)
        self.assertNotIn(b"\r", result.stderr)
        self.assertNotIn(b"\x1b", result.stderr)


if __name__ == "__main__":
    unittest.main()
