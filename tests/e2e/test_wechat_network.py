"""WeChat's network as it is, end to end: the real binary against a real memcached and WeChat
stand-ins over real TLS, WeChat named by a host name that a name server of the test's own answers
(in a private mount namespace). A name with a first address that swallows every connection
attempt is served from its second; a server that moves to another address mid-run is followed
there, with or without NOTIFIER_RESPECT_LIMITS; a WeChat that closes its kept connections
silently costs nobody, while a post WeChat read before it reset the connection is never posted
again. Run alone with -v, the module prints each case's time."""

import json
import re
import threading
import unittest
from collections import Counter

from harness import (TEST_KEY, ServedTestCase, encipher, free_port, print_observed_times,
                     private_mount_unavailable)
from standins import silent_resolver
from standins.black_hole import BlackHole
from standins.scripted import NEXT, RESET, ScriptedServer
from standins.tls import ScratchAuthority
from standins.wechat import WechatStandin

TOKEN = "TOKEN-network-0123456789abcdef"
NAME = "wechat.test"
# Addresses of loopback the test's servers stand on: the name's first address, its second, and
# the one a server moves to.
FIRST, SECOND, MOVED_TO = "127.0.0.2", "127.0.0.3", "127.0.0.4"

observed = []


def setUpModule():
    global CA, CERT, CERT_FOR_ADDRESS
    CA = ScratchAuthority()
    CERT = CA.issue("wechat-network", alt_names=(f"DNS:{NAME}",))
    CERT_FOR_ADDRESS = CA.cert


def tearDownModule():
    CA.remove()
    print_observed_times(observed)


def recipients(n):
    return [f"oNetworkRecipient{k:08d}" for k in range(1, n + 1)]


def touser(request):
    return json.loads(request.body)["touser"]


class WechatNetworkTestCase(ServedTestCase):
    token = TOKEN

    def setUp(self):
        super().setUp()
        reason = private_mount_unavailable()
        if reason:
            self.skipTest(f"a name server of the test's own cannot run here: {reason}")
        try:
            self.resolver = silent_resolver.SilentResolver(self.dir)
        except OSError as error:
            self.skipTest(f"port 53 on 127.0.0.1 cannot be bound here: {error}")
        self.addCleanup(self.resolver.stop)

    def listing(self, n):
        self.recipients = recipients(n)
        self.write_config([encipher(r) for r in self.recipients])

    def wechat(self, host, port=0, **options):
        server = WechatStandin(*CERT, host=host, port=port, **options)
        self.addCleanup(server.stop)
        return server

    def deliver(self, name, port, **overrides):
        settings = {"NOTIFIER_STATUS_HOST": self.operator.authority,
                    "NOTIFIER_TOKEN_CACHE": self.memcached.address,
                    "NOTIFIER_WECHAT_API": f"https://{NAME}:{port}",
                    "SSL_CERT_FILE": CA.cert_file, "NOTIFIER_STRICT_EXIT": "1"}
        settings.update(overrides)
        result = self.run_notifier(env=self.settings(**settings), wrap=self.resolver.command,
                                   timeout=170)
        observed.append((f"{type(self).__name__}: {name}", result.seconds))
        self.assertNoSecrets(result, TEST_KEY, TOKEN, "access_token=", *self.recipients)
        return result

    def assertEachDeliveredOnce(self, result, *servers):
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0),
                         result)
        taken = Counter(touser(p) for server in servers for p in server.posts())
        self.assertEqual(taken, Counter(self.recipients), "each recipient posted exactly once")


class EveryAddressTest(WechatNetworkTestCase):
    def test_a_first_address_that_swallows_connects_gives_way_to_the_second(self):
        wechat = self.wechat(SECOND)
        hole = BlackHole(FIRST, wechat.port)
        self.addCleanup(hole.stop)
        self.resolver.answer_after(0, [FIRST, SECOND])
        for concurrency, n in ((1, 2), (4, 4)):
            with self.subTest(concurrency=concurrency):
                wechat.requests.clear()
                self.listing(n)
                result = self.deliver(f"first address a black hole, {n} recipients, "
                                      f"{concurrency} at once", wechat.port,
                                      NOTIFIER_CONCURRENCY=str(concurrency))
                self.assertEachDeliveredOnce(result, wechat)

    def test_check_says_which_address_answered_and_which_did_not(self):
        wechat = self.wechat(SECOND)
        hole = BlackHole(FIRST, wechat.port)
        self.addCleanup(hole.stop)
        self.resolver.answer_after(0, [FIRST, SECOND])
        self.listing(1)
        result = self.run_notifier("--check", env=self.settings(
            NOTIFIER_STATUS_HOST=self.operator.authority,
            NOTIFIER_TOKEN_CACHE=self.memcached.address,
            NOTIFIER_WECHAT_API=f"https://{NAME}:{wechat.port}", SSL_CERT_FILE=CA.cert_file),
            wrap=self.resolver.command, timeout=120)
        [line] = [line for line in result.stdout.decode().splitlines()
                  if line.startswith("WeChat:")]
        self.assertRegex(line, rf"^WeChat: ok: TLS connection to https://{NAME}:{wechat.port} at "
                               rf"{re.escape(SECOND)}, certificate verified; none at {re.escape(FIRST)}: ")


class MovedServerTest(WechatNetworkTestCase):
    def test_a_server_that_moves_mid_run_is_followed_to_its_new_address(self):
        for limits in ({}, {"NOTIFIER_RESPECT_LIMITS": "1"}):
            with self.subTest(limits=limits):
                port = free_port(MOVED_TO)
                self.listing(200)
                new = self.wechat(MOVED_TO, port, latency=0.02)
                old = self.wechat(SECOND, port, latency=0.02,
                                  on_request=lambda request: self.move_at(60, old))
                self.moved = False
                self.resolver.answer_after(0, SECOND)
                result = self.deliver(f"the server moves after 60 of 200 posts, 16 at once, "
                                      f"limits {'respected' if limits else 'not asked'}", port,
                                      NOTIFIER_CONCURRENCY="16", **limits)
                self.assertEachDeliveredOnce(result, old, new)
                self.assertGreater(len(new.posts()), 100, "the rest went to the new address")

    def move_at(self, count, old):
        """At the count-th post, the name gives the new address, the old server ends each kept
        connection with its answer and stops listening: connects to it are refused."""
        if self.moved or len(old.posts()) < count:
            return
        self.moved = True
        self.resolver.answer_with(MOVED_TO)
        old.closing = True
        threading.Thread(target=old.stop, daemon=True).start()


class ClosedKeptConnectionTest(WechatNetworkTestCase):
    def test_a_wechat_that_closes_each_connection_after_two_answers_costs_nobody(self):
        # WeChat's close has come when the next post is made, as when a server lets an idle
        # connection go. Closed with TLS's close_notify first, the connection still looks alive
        # to libcurl, which sends the next post on it; WeChat's host, whose server has closed
        # the connection, resets it without acknowledging the post, which is then sent again on
        # a new connection. Closed silently, the connection is seen closed and replaced before
        # the post.
        self.resolver.answer_after(0, SECOND)
        for close_notify in (True, False):
            for concurrency in (1, 4):
                with self.subTest(close_notify=close_notify, concurrency=concurrency):
                    wechat = self.wechat(SECOND, close_after=2, close_notify=close_notify)
                    self.listing(60)
                    result = self.deliver(
                        f"closed {'after close_notify' if close_notify else 'silently'} after "
                        f"every second answer, 60 recipients, {concurrency} at once",
                        wechat.port, NOTIFIER_CONCURRENCY=str(concurrency))
                    self.assertEachDeliveredOnce(result, wechat)
                    self.assertGreaterEqual(len({p.connection for p in wechat.posts()}), 30)


class ReadThenResetTest(ServedTestCase):
    token = TOKEN

    def test_a_post_read_on_a_kept_connection_and_then_reset_is_never_posted_again(self):
        # The third post on the kept connection is read by the server, which then resets the
        # connection without a word: it may have acted on it, so it is not posted again, however
        # late its host acknowledged the request.
        self.recipients = recipients(5)
        self.write_config([encipher(r) for r in self.recipients])
        body = b'{"errcode":0,"errmsg":"ok"}'
        accepted = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
        on_first = []

        def script(index, request):
            if index == 0:
                on_first.append(request)
                if len(on_first) == 3:
                    return [RESET]
            return [accepted, NEXT]

        server = ScriptedServer(script, cert=CERT_FOR_ADDRESS)
        self.addCleanup(server.stop)
        result = self.run_notifier(env=self.settings(
            NOTIFIER_STATUS_HOST=self.operator.authority,
            NOTIFIER_TOKEN_CACHE=self.memcached.address,
            NOTIFIER_WECHAT_API=f"https://127.0.0.1:{server.port}", SSL_CERT_FILE=CA.cert_file))
        observed.append(("ReadThenResetTest: the third post read, then reset", result.seconds))
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        lines = [line for line in result.stderr.decode().splitlines() if "not delivered" in line]
        self.assertEqual(len(lines), 1, result)
        self.assertIn("recipient 3: not delivered: ", lines[0])
        self.assertIn("no answer from WeChat; the message may have been delivered", lines[0])
        posted = [json.loads(r.split(b"\r\n\r\n", 1)[1])["touser"] for r in server.requests]
        self.assertEqual(posted, self.recipients, "each recipient posted once, in order")


if __name__ == "__main__":
    unittest.main()
