"""Faults of the peers, end to end with the real binary: a token cache that refuses, says nothing,
dies in the middle of a run or talks nonsense; a WeChat server that resets, never answers or never
stops answering; an operator server that gives no usable answer, or one at the end of a chain of
redirects across two hosts. Each case asserts the exact standard output, the exit status, the
delivery failures on standard error and a time bound far above the program's own limits, and that
neither the identifier key, nor the access token, nor a recipient identifier, nor the request's
query reaches either output stream. Faults that test_delivery.py and test_status_check.py already
cover are not repeated here.

Run alone with -v, the module prints the time each case took."""

import json
import os
import re
import signal
import unittest

from harness import (TEST_APP_ID, TEST_KEY, NotifierTestCase, encipher, free_port,
                     print_observed_times, private_mount_unavailable)
from standins.memcached import MemcachedServer
from standins.operator_server import OperatorServer, answer
from standins.scripted import HOLD, NEXT, RESET, Endless, ScriptedServer
from standins import silent_resolver
from standins.silent import SilentServer
from standins.tls import ScratchAuthority
from standins.wechat import WechatStandin

TOKEN = "TOKEN-peer-faults-0123456789abcdef"
RECIPIENTS = ["oRecipientOne", "oRecipientTwo", "oRecipientThree"]
DOWN = b"server is down or conf is incorrect!\n"

# Far above what each kind of case needs, so only a hang trips them: the subprocess is killed at
# the bound and the test fails.
BOUND_SECONDS = 60

# (case, seconds) of every run, printed when the module ends.
observed = []


def setUpModule():
    global CA
    CA = ScratchAuthority()


def tearDownModule():
    CA.remove()
    print_observed_times(observed)


def http_answer(head, body=b""):
    return head.encode() + b"\r\n\r\n" + body


class PeerFaultCase(NotifierTestCase):
    """A run with status 200 from the operator stand-in and `recipients` in the configuration."""

    recipients = RECIPIENTS

    def setUp(self):
        super().setUp()
        self.write_message("notice")
        self.write_config([encipher(r) for r in self.recipients])
        self.operator = OperatorServer(lambda index, raw: answer(200, reason="OK"))
        self.addCleanup(self.operator.stop)

    def start_memcached(self):
        server = MemcachedServer(os.path.join(self.dir, "memcached.log"))
        self.addCleanup(server.stop)
        server.set(TEST_APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))
        return server

    def start_wechat(self, **kwargs):
        server = WechatStandin(*CA.cert, **kwargs)
        self.addCleanup(server.stop)
        return server

    def start_scripted(self, script, **kwargs):
        server = ScriptedServer(script, **kwargs)
        self.addCleanup(server.stop)
        return server

    def run_case(self, name, bound=BOUND_SECONDS, args=(), wrap=None, **overrides):
        settings = {"NOTIFIER_STATUS_HOST": self.operator.authority, "SSL_CERT_FILE": CA.cert_file}
        settings.update(overrides)
        result = self.run_notifier(*args, env=self.settings(**settings), timeout=bound, wrap=wrap)
        observed.append((f"{type(self).__name__}: {name}", result.seconds))
        self.assertNoSecrets(result, TEST_KEY, TOKEN, "access_token=", *self.recipients)
        return result

    def assertFailedDeliveries(self, result, failed, prefix, total=None, causes=None):
        """Standard output is the status line alone, the exit status 0, and standard error holds
        one failure line for each position in `failed` (of each cause, the first 20 only, and one
        line counting the rest), each starting with `prefix`, then the count, with `causes`
        behind it when given."""
        total = len(self.recipients) if total is None else total
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        lines = result.stderr.decode().splitlines()
        counted = [re.fullmatch(r"notifier: (\d+) more recipients?: not delivered: .*", line)
                   for line in lines[:-1]]
        more = sum(int(m.group(1)) for m in counted if m)
        lines = [line for line, m in zip(lines[:-1], counted) if not m] + lines[-1:]
        self.assertEqual(len(lines) - 1 + more, len(failed), lines[:5])
        for line in lines[:-1]:
            self.assertRegex(line, rf"^notifier: recipient \d+: not delivered: {re.escape(prefix)}")
        listed = [int(line.split()[2].rstrip(":")) for line in lines[:-1]]
        if more:
            self.assertLessEqual(set(listed), set(failed), lines[:5])
        else:
            self.assertEqual(listed, list(failed), lines[:5])
        noun = "delivery failed" if total == 1 else "deliveries failed"
        self.assertTrue(lines[-1].startswith(f"notifier: {len(failed)} of {total} {noun}: "),
                        lines[-1])
        if causes is not None:
            self.assertEqual(lines[-1], f"notifier: {len(failed)} of {total} {noun}: {causes}")
        return [line.split(": not delivered: ", 1)[1] for line in lines[:-1]]


class TokenCacheFaultTest(PeerFaultCase):
    recipients = [f"oRecipient{n}" for n in range(1, 6)]

    def test_a_server_that_never_answers_costs_each_read_about_100_ms(self):
        wechat = self.start_wechat()
        silent = SilentServer()
        self.addCleanup(silent.stop)
        refused = self.run_case("token cache refuses, 5 recipients",
                                NOTIFIER_TOKEN_CACHE=f"127.0.0.1:{free_port()}",
                                NOTIFIER_WECHAT_API=wechat.url)
        self.assertFailedDeliveries(refused, range(1, 6), "token cache 127.0.0.1:",
                                    causes="5 token cache unreachable")
        result = self.run_case("token cache never answers, 5 recipients",
                               NOTIFIER_TOKEN_CACHE=f"127.0.0.1:{silent.port}",
                               NOTIFIER_WECHAT_API=wechat.url)
        reasons = self.assertFailedDeliveries(result, range(1, 6),
                                              f"token cache 127.0.0.1:{silent.port}: ",
                                              causes="5 token cache too slow")
        self.assertEqual(len(set(reasons)), 1, reasons)
        self.assertEqual(wechat.requests, [])
        # Every read is tried afresh on a new connection, and each is given up after 100 ms, never
        # sooner: five reads one after the other take half a second at least, and cost far less
        # than the seconds a connection's own timeouts would take over five refusals (the bound
        # leaves a busy machine room). The least is measured on this run alone: a refusal run
        # slowed by other work on the cores says nothing of it.
        self.assertEqual(silent.accepted, 5)
        self.assertGreaterEqual(result.seconds, 0.5, (result.seconds, refused.seconds))
        self.assertLess(result.seconds - refused.seconds, 3, (result.seconds, refused.seconds))

    def garbage_run(self, name, script, bound=BOUND_SECONDS):
        """`script` is the answer to every request, or a function of (index, request) giving it."""
        server = self.start_scripted(script if callable(script) else lambda index, request: script)
        result = self.run_case(f"token cache: {name}", bound, NOTIFIER_WECHAT_API=self.wechat.url,
                               NOTIFIER_TOKEN_CACHE=server.authority)
        return server, result

    def test_garbage_on_the_wire_fails_each_read_and_posts_nothing(self):
        entry = json.dumps({"value": TOKEN}).encode()
        key = TEST_APP_ID.encode()

        def value_under(name):
            return b"VALUE %s 0 %d 1\r\n%s\r\nEND\r\n" % (name, len(entry), entry)

        # The server closes the connection after each answer, so some reads fail on the closed
        # connection without asking; either way every read fails and nothing is posted. Some of
        # these reach the entry reader, cut or empty, and fail there.
        cases = [
            ("an error line", [b"SERVER_ERROR out of memory\r\n"]),
            ("binary junk, then silence", [b"\x00\xff\xfe\x01 junk", HOLD]),
            ("a value shorter than announced, then silence",
             [b"VALUE %s 0 %d 1\r\n%s\r\nEND\r\n" % (key, len(entry) + 50, entry), HOLD]),
            ("a value longer than announced", [b"VALUE %s 0 5 1\r\n%s\r\nEND\r\n" % (key, entry)]),
            ("a value line without its parts", [Endless(b"VALUE\r\n")]),
            ("two values under the key",
             [b"VALUE %s 0 %d 1\r\n%s\r\n" % (key, len(entry), entry) * 2 + b"END\r\n"]),
            # Keys longer than memcached allows, byte counts near 2^64 and a version line without
            # its number: answers that a client trusting the server would crash on.
            ("a key of 251 bytes", [value_under(b"k" * 251)]),
            ("a key of 300 bytes", [value_under(b"k" * 300)]),
            ("a key of 300 bytes, then no flags", [b"VALUE %s x\r\n" % (b"j" * 300)]),
            ("a byte count of 2^64 - 1",
             [b"VALUE %s 0 18446744073709551615 1\r\nxy\r\nEND\r\n" % key]),
            ("a byte count of 2^64 - 2", [b"VALUE %s 0 18446744073709551614\r\nEND\r\n" % key]),
            ("a version line without its number", [b"VERSION\r\n"]),
        ]
        self.wechat = self.start_wechat()
        for name, script in cases:
            with self.subTest(name):
                server, result = self.garbage_run(name, script)
                self.assertFailedDeliveries(result, range(1, 6), "token cache ")
                self.assertEqual(self.wechat.requests, [])
                self.assertGreater(len(server.requests), 0)
                self.assertEqual(set(server.requests), {b"gets %s\r\n" % key})
                self.assertLess(result.seconds, 5)

    def test_answers_that_never_end_are_given_up(self):
        key = TEST_APP_ID.encode()
        # Each wait is short; only the limit on the whole answer, 100 ms from the request, ends
        # the trickles.
        cases = [
            ("a huge value sent endlessly", "larger than 65536 bytes",
             [b"VALUE %s 0 4000000000 1\r\n" % key, Endless(b"x" * 1024)], 0, 2),
            ("a value trickled a byte each 50 ms", "no whole answer within 100 ms",
             [b"VALUE %s 0 60000 1\r\n" % key, Endless(b"x", every=0.05)], 0.45, 3),
            ("a line trickled a byte each 50 ms", "no whole answer within 100 ms",
             [b"VALUE %s 0 " % key, Endless(b"1", every=0.05)], 0.45, 3),
        ]
        self.wechat = self.start_wechat()
        for name, reason, script, at_least, at_most in cases:
            with self.subTest(name):
                server, result = self.garbage_run(name, script, bound=20)
                reasons = self.assertFailedDeliveries(result, range(1, 6),
                                                      f"token cache {server.authority}: ")
                self.assertTrue(all(reason in r for r in reasons), reasons)
                self.assertEqual(server.accepted, 5)
                self.assertEqual(self.wechat.requests, [])
                self.assertGreater(result.seconds, at_least)
                self.assertLess(result.seconds, at_most)

    def test_entries_up_to_64_kib_are_read(self):
        memcached = self.start_memcached()
        wechat = self.start_wechat()
        for name, size, delivered in [("64 KiB", 65536, True), ("a byte more", 65537, False)]:
            with self.subTest(name):
                entry = json.dumps({"value": TOKEN, "padding": ""})
                entry = entry[:-2] + "x" * (size - len(entry)) + entry[-2:]
                self.assertEqual(len(entry), size)
                memcached.set(TEST_APP_ID, entry)
                posts_before = len(wechat.posts())
                result = self.run_case(f"token cache: an entry of {size} bytes",
                                       NOTIFIER_TOKEN_CACHE=memcached.address,
                                       NOTIFIER_WECHAT_API=wechat.url)
                if delivered:
                    self.assertEqual((result.stdout, result.status, result.stderr),
                                     (b"200\n", 0, b""))
                    self.assertEqual(len(wechat.posts()) - posts_before, 5)
                else:
                    reasons = self.assertFailedDeliveries(result, range(1, 6), "token cache ")
                    self.assertTrue(all("larger than 65536 bytes" in r for r in reasons))
                    self.assertEqual(len(wechat.posts()), posts_before)

    def test_an_answer_outside_the_protocol_costs_that_read_only(self):
        self.wechat = self.start_wechat()
        entry = json.dumps({"value": TOKEN}).encode()
        good = b"VALUE %s 0 %d 1\r\n%s\r\nEND\r\n" % (TEST_APP_ID.encode(), len(entry), entry)
        requests = []

        def script(index, request):
            # The third read gets a version line, which no gets is answered with; the others a
            # token, several on one connection.
            requests.append(request)
            return [b"VERSION\r\n"] if len(requests) == 3 else [good, NEXT]

        server, result = self.garbage_run("the third answer is outside the protocol", script)
        reasons = self.assertFailedDeliveries(result, [3], f"token cache {server.authority}: ")
        self.assertIn("answer outside the protocol: an unknown line", reasons[0])
        self.assertEqual([json.loads(p.body)["touser"] for p in self.wechat.posts()],
                         [r for n, r in enumerate(self.recipients, start=1) if n != 3])
        # The connection that brought the bad answer is dropped; the next read makes another.

    def test_a_value_under_another_key_is_no_token(self):
        self.wechat = self.start_wechat()
        entry = json.dumps({"value": TOKEN}).encode()
        script = [b"VALUE wxother 0 %d 1\r\n%s\r\nEND\r\n" % (len(entry), entry)]
        server, result = self.garbage_run("a value under another key", script)
        self.assertEqual(self.wechat.requests, [])
        self.assertFailedDeliveries(result, range(1, 6), f"token cache {server.authority}: ")


class TokenCacheKilledTest(PeerFaultCase):
    recipients = [f"oRecipient{n:03}" for n in range(1, 201)]

    def test_a_server_killed_mid_run_fails_the_rest_cleanly(self):
        memcached = self.start_memcached()

        def kill_after_the_50th_post(request):
            if len(wechat.posts()) == 50:
                os.kill(memcached.process.pid, signal.SIGKILL)
                memcached.process.wait()

        wechat = self.start_wechat(on_request=kill_after_the_50th_post)
        result = self.run_case("token cache killed after 50 of 200 posts",
                               NOTIFIER_TOKEN_CACHE=memcached.address,
                               NOTIFIER_WECHAT_API=wechat.url)
        self.assertEqual([json.loads(p.body)["touser"] for p in wechat.posts()],
                         self.recipients[:50])
        reasons = self.assertFailedDeliveries(result, range(51, 201),
                                              f"token cache {memcached.address}: ",
                                              causes="150 token cache unreachable")
        # After the first failure the server is known to be gone: the rest are refused.
        self.assertEqual(len(set(reasons[1:])), 1, set(reasons))
        self.assertLess(result.seconds, 20)


class TokenCacheRestartedTest(PeerFaultCase):
    recipients = [f"oRecipient{n}" for n in range(1, 7)]

    def test_a_restart_between_two_reads_costs_no_delivery(self):
        memcached = self.start_memcached()

        def restart_after_the_second_post(request):
            if len(wechat.posts()) == 2:
                # The kept connection is closed by the old server while the program waits for
                # this answer; the new one holds the same entry.
                memcached.restart()
                memcached.set(TEST_APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))

        wechat = self.start_wechat(on_request=restart_after_the_second_post)
        result = self.run_case("token cache restarted after 2 of 6 reads",
                               NOTIFIER_TOKEN_CACHE=memcached.address,
                               NOTIFIER_WECHAT_API=wechat.url)
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        self.assertEqual([json.loads(p.body)["touser"] for p in wechat.posts()], self.recipients)
        # The new server served the last four reads.
        self.assertEqual(memcached.reads(), 4)


class NameLookupFaultTest(PeerFaultCase):
    """A system resolver that never answers: each lookup is bounded by the program, never by the
    resolver's own timeouts (30 s a query here)."""

    recipients = [f"oRecipient{n}" for n in range(1, 6)]

    def setUp(self):
        super().setUp()
        reason = private_mount_unavailable()
        if reason:
            self.skipTest(f"a silent resolver cannot run here: {reason}")
        try:
            self.resolver = silent_resolver.SilentResolver(self.dir)
        except OSError as error:
            self.skipTest(f"port 53 on 127.0.0.1 cannot be bound here: {error}")
        self.addCleanup(self.resolver.stop)

    def test_the_token_cache_name_costs_the_start_5_s_and_each_read_100_ms(self):
        wechat = self.start_wechat()
        result = self.run_case("token cache name never resolves, 5 recipients",
                               wrap=self.resolver.command, NOTIFIER_WECHAT_API=wechat.url,
                               NOTIFIER_TOKEN_CACHE="cache.example:11211")
        self.assertFailedDeliveries(
            result, range(1, 6),
            "token cache cache.example:11211: cannot look up cache.example: no answer within 1",
            causes="5 token cache unreachable")
        self.assertEqual(wechat.requests, [])
        # 5 s at the start, then one wait of at most 100 ms for each read.
        self.assertGreater(result.seconds, 4.9)
        self.assertLess(result.seconds, 8)

    def test_each_lookup_of_wechat_after_another_is_heard_when_it_ends(self):
        # Each send looks the name up afresh, since a failed lookup is not kept, and each lookup
        # is libcurl's own, on a descriptor the loop watches until libcurl lets it go.
        self.resolver.refuse_after(0.2)
        wechat = self.start_wechat()
        url = f"https://wechat.example:{wechat.port}"
        result = self.run_case("WeChat's name refused after 200 ms, 5 recipients",
                               wrap=self.resolver.command, NOTIFIER_WECHAT_API=url,
                               NOTIFIER_TOKEN_CACHE=self.start_memcached().address)
        self.assertFailedDeliveries(result, range(1, 6),
                                    f"WeChat {url}: Could not resolve host: wechat.example")
        self.assertEqual(wechat.requests, [])

    def test_the_check_bounds_both_of_its_lookups(self):
        wechat = self.start_wechat()
        result = self.run_case("check: no name resolves", args=["--check"],
                               wrap=self.resolver.command, NOTIFIER_WECHAT_API=wechat.url,
                               NOTIFIER_TOKEN_CACHE="cache.example:11211",
                               NOTIFIER_STATUS_HOST="operator.example")
        self.assertEqual(result.status, 1, result)
        lines = result.stdout.decode().splitlines()
        self.assertIn("token cache: FAILED: token cache cache.example:11211: cannot look up "
                      "cache.example: no answer within 5000 ms", lines)
        self.assertIn("operator server: FAILED: operator.example:80: cannot look up "
                      "operator.example: no answer within 5000 ms", lines)
        self.assertLess(result.seconds, 15)


class WechatFaultTest(PeerFaultCase):
    def setUp(self):
        super().setUp()
        self.memcached = self.start_memcached()

    def run_against(self, name, script, bound=BOUND_SECONDS):
        server = self.start_scripted(lambda index, request: script, cert=CA.cert)
        result = self.run_case(f"WeChat: {name}", bound, NOTIFIER_WECHAT_API=
                               f"https://127.0.0.1:{server.port}",
                               NOTIFIER_TOKEN_CACHE=self.memcached.address)
        return server, result

    def test_an_answer_cut_off_fails_that_send_and_the_next_follows(self):
        cases = [
            ("reset before the answer", [RESET]),
            ("reset in the headers", [b"HTTP/1.1 200 OK\r\nContent-Ty", RESET]),
            ("reset in the body", [http_answer("HTTP/1.1 200 OK\r\nContent-Length: 40",
                                               b'{"errcode":0,'), RESET]),
            ("closed in the body", [http_answer("HTTP/1.1 200 OK\r\nContent-Length: 40",
                                                b'{"errcode":0}')]),
        ]
        # A TLS connection closed without close_notify in the middle of the headers is taken by
        # the HTTP client for a complete answer without a body; the send still fails, on the
        # empty body.
        cases.append(("closed in the headers", [b"HTTP/1.1 200 OK\r\nContent-Ty"]))
        for name, script in cases:
            with self.subTest(name):
                server, result = self.run_against(name, script)
                prefix = "" if name == "closed in the headers" else "WeChat https://127.0.0.1:"
                self.assertFailedDeliveries(result, [1, 2, 3], prefix)
                # Each recipient was posted once, each on a new connection.
                self.assertEqual(server.accepted, 3)
                self.assertEqual(len(server.requests), 3)
                self.assertTrue(all(r.startswith(b"POST /cgi-bin/message/custom/send?access_token=")
                                    for r in server.requests))
                self.assertLess(result.seconds, 10)

    def test_a_post_that_went_out_unanswered_is_never_posted_again(self):
        # WeChat (or a proxy before it) takes the fourth post on the kept connection and closes it
        # without a word: the follower may have the message, so it is not posted a second time.
        self.recipients = [f"oRecipient{n}" for n in range(1, 7)]
        self.write_config([encipher(r) for r in self.recipients])
        accepted = http_answer("HTTP/1.1 200 OK\r\nContent-Length: 27",
                               b'{"errcode":0,"errmsg":"ok"}')
        posts_on_first = []

        def script(index, request):
            if index == 0:
                posts_on_first.append(request)
                return [] if len(posts_on_first) == 4 else [accepted, NEXT]
            return [accepted, NEXT]

        server = self.start_scripted(script, cert=CA.cert)
        result = self.run_case("WeChat: closed after the fourth post", NOTIFIER_WECHAT_API=
                               f"https://127.0.0.1:{server.port}",
                               NOTIFIER_TOKEN_CACHE=self.memcached.address)
        reasons = self.assertFailedDeliveries(result, [4], "WeChat https://127.0.0.1:")
        self.assertIn("no answer from WeChat; the message may have been delivered", reasons[0])
        self.assertEqual(len(server.requests), 6)
        self.assertEqual([json.loads(r.split(b"\r\n\r\n", 1)[1])["touser"]
                          for r in server.requests], self.recipients)

    def test_endless_answers_are_read_no_further_than_64_kib(self):
        cases = [
            ("endless junk", [b"HTTP/1.1 200 OK\r\n\r\n", Endless(b"x" * 65536)],
             "WeChat's answer is not JSON"),
            ("endless junk of a declared length",
             [b"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n", Endless(b"x" * 65536)],
             "WeChat's answer is not JSON"),
            ("an accepted answer, then endless blanks",
             [b'HTTP/1.1 200 OK\r\n\r\n{"errcode":0}', Endless(b" " * 65536)], None),
        ]
        for name, script, failure in cases:
            with self.subTest(name):
                server, result = self.run_against(name, script)
                if failure is None:
                    self.assertEqual((result.stdout, result.status, result.stderr),
                                     (b"200\n", 0, b""))
                else:
                    reasons = self.assertFailedDeliveries(result, [1, 2, 3], "")
                    for reason in reasons:
                        self.assertIn(failure, reason)
                self.assertEqual(len(server.requests), 3)
                self.assertLess(result.seconds, 10)

    def test_an_answer_that_never_comes_is_given_up_after_30_s(self):
        self.recipients = RECIPIENTS[:1]
        self.write_config([encipher(RECIPIENTS[0])])
        server, result = self.run_against("no answer (30 s limit)", [HOLD])
        self.assertEqual(
            self.assertFailedDeliveries(result, [1], ""),
            [f"WeChat https://127.0.0.1:{server.port}: no answer within 30 s; "
             "the message may have been delivered"])
        self.assertEqual(len(server.requests), 1)
        self.assertGreaterEqual(result.seconds, 30)
        self.assertLess(result.seconds, 40)


class OperatorFaultTest(PeerFaultCase):
    def test_answers_that_are_no_answer_print_the_failure_message_alone(self):
        https_target = SilentServer(reply=http_answer("HTTP/1.1 200 OK\r\nContent-Length: 0"))
        self.addCleanup(https_target.stop)
        cases = [
            ("reset before the answer", [RESET]),
            ("closed before the answer", []),
            ("not HTTP", [b"SSH-2.0-OpenSSH_9.2\r\n"]),
            ("headers cut off by a reset", [b"HTTP/1.1 200 OK\r\nContent-Le", RESET]),
            ("headers cut off by a close", [b"HTTP/1.1 200 OK\r\nContent-Le"]),
            ("a status code that is not a number", [b"HTTP/1.1 2x0 OK\r\n\r\n"]),
            ("redirect to a port nothing listens on",
             [http_answer(f"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{free_port()}/x")]),
            ("redirect to https on a server without TLS",
             [http_answer("HTTP/1.1 302 Found\r\n"
                          f"Location: https://127.0.0.1:{https_target.port}/")]),
        ]
        for name, script in cases:
            with self.subTest(name):
                server = self.start_scripted(lambda index, request, script=script: script)
                result = self.run_case(f"operator: {name}", NOTIFIER_STATUS_HOST=server.authority)
                self.assertEqual((result.stdout, result.status), (DOWN, 0), result)
                self.assertTrue(result.stderr.startswith(
                    f"notifier: status check of {server.authority}: ".encode()), result)
                self.assertEqual(result.stderr.count(b"\n"), 1, result)
                self.assertEqual(len(server.requests), 1)
                self.assertLess(result.seconds, 10)

    def test_a_chain_of_redirects_across_two_hosts_ends_in_200(self):
        holder = {}

        def on_v4(index, raw):
            hop = {0: f"http://{holder['v6']}/hop1", 1: f"http://{holder['v6']}/hop3"}[index]
            return answer(302 if index == 0 else 307, [f"Location: {hop}"])

        def on_v6(index, raw):
            if index == 0:
                return answer(301, [f"Location: http://{holder['v4']}/hop2"])
            return answer(200, reason="OK")

        v4 = OperatorServer(on_v4)
        self.addCleanup(v4.stop)
        v6 = OperatorServer(on_v6, host="::1")
        self.addCleanup(v6.stop)
        holder.update(v4=v4.authority, v6=v6.authority)
        memcached = self.start_memcached()
        wechat = self.start_wechat()
        result = self.run_case("operator: 3 redirects across two hosts, then 200",
                               NOTIFIER_STATUS_HOST=v4.authority,
                               NOTIFIER_TOKEN_CACHE=memcached.address,
                               NOTIFIER_WECHAT_API=wechat.url)
        # Standard error names where the answer came from.
        self.assertEqual((result.stdout, result.status, result.stderr),
                         (b"200\n", 0, f"notifier: the status check answered 200 after 3 "
                                       f"redirects, from http://{v6.authority}/hop3\n".encode()))
        self.assertEqual(len(wechat.posts()), 3)

        def line(raw, name):
            found = re.search(rb"\r\n" + name + rb": ([^\r]*)\r\n", raw)
            return found.group(1).decode() if found else None

        requests = [v4.requests[0], v6.requests[0], v4.requests[1], v6.requests[1]]
        self.assertEqual([r.split(b" ")[1].decode() for r in requests],
                         [f"/user/update/?oid={encipher(RECIPIENTS[0])}", "/hop1", "/hop2",
                          "/hop3"])
        self.assertEqual([line(r, b"Host") for r in requests],
                         [v4.authority, v6.authority, v4.authority, v6.authority])
        self.assertEqual([line(r, b"Referer") for r in requests],
                         [None, f"http://{v4.authority}/user/update/?oid="
                          f"{encipher(RECIPIENTS[0])}", f"http://{v6.authority}/hop1",
                          f"http://{v4.authority}/hop2"])


if __name__ == "__main__":
    unittest.main()
