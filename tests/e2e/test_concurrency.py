"""Many sends in flight (NOTIFIER_CONCURRENCY) and a paced start (NOTIFIER_RATE), end to end: the
real binary against a real memcached and WeChat stand-ins over real TLS that answer late. Every
recipient is posted exactly once, sends start in list order, one send's retry or lost connection
costs the others nothing, and the pace holds. Run alone with -v, the module prints each case's
time."""

import json
import os
import re
import unittest

from harness import (TEST_KEY, ServedTestCase, encipher, epoch_of, free_port,
                     print_observed_times, private_mount_unavailable)
from standins import silent_resolver
from standins.delay_proxy import DelayProxy
from standins.scripted import NEXT, RESET, Pause, ScriptedServer
from standins.tls import ScratchAuthority
from standins.wechat import WechatStandin

TOKEN = "TOKEN-concurrency-0123456789abcdef"
ACCEPTED = b'{"errcode":0,"errmsg":"ok"}'

observed = []


def setUpModule():
    global CA
    CA = ScratchAuthority()


def tearDownModule():
    CA.remove()
    print_observed_times(observed)


def recipients(n):
    """OpenID-shaped identifiers, each naming its place: oConcurrent...0007 is the seventh."""
    return [f"oConcurrentRecipient{k:08d}" for k in range(1, n + 1)]


def touser(body):
    return json.loads(body)["touser"]


class ConcurrencyTestCase(ServedTestCase):
    token = TOKEN

    def listing(self, n):
        self.recipients = recipients(n)
        self.write_config([encipher(r) for r in self.recipients])

    def wechat(self, latency, answers=()):
        server = WechatStandin(*CA.cert, answers, latency=latency)
        self.addCleanup(server.stop)
        return server

    def deliver(self, name, wechat_url, **overrides):
        settings = {"NOTIFIER_STATUS_HOST": self.operator.authority,
                    "NOTIFIER_TOKEN_CACHE": self.memcached.address,
                    "NOTIFIER_WECHAT_API": wechat_url, "SSL_CERT_FILE": CA.cert_file,
                    "NOTIFIER_CONCURRENCY": "8"}
        settings.update(overrides)
        result = self.run_notifier(env=self.settings(**settings), timeout=120)
        observed.append((f"{type(self).__name__}: {name}", result.seconds))
        self.assertNoSecrets(result, TEST_KEY, TOKEN, "access_token=", *self.recipients)
        return result

    def failure_lines(self, result):
        return [line for line in result.stderr.decode().splitlines() if "not delivered" in line]


class ConcurrencyTest(ConcurrencyTestCase):
    def test_every_recipient_once_in_list_order_with_eight_answers_awaited_at_once(self):
        self.listing(40)
        wechat = self.wechat(latency=0.2)
        result = self.deliver("40 recipients, answers after 200 ms, 8 at once", wechat.url,
                              NOTIFIER_STRICT_EXIT="1")
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        posts = sorted(wechat.posts(), key=lambda p: p.received)
        arrived = [touser(p.body) for p in posts]
        self.assertEqual(sorted(arrived), self.recipients, "each recipient exactly once")
        # A send starts only once every earlier one has: the k-th recipient's post is always in
        # before the (k+8)-th's, which waited for a free place.
        place = {r: i for i, r in enumerate(arrived)}
        for k in range(len(self.recipients) - 8):
            self.assertLess(place[self.recipients[k]], place[self.recipients[k + 8]], k + 1)
        self.assertEqual(self.memcached.reads(), 40, "one token read for each post")
        self.assertLessEqual(len({p.connection for p in posts}), 8, "at most 8 connections")
        # 40 answers of 200 ms, 8 at a time, take about a second; one after the other, eight.
        self.assertLess(result.seconds, 4)

    def test_a_retry_after_an_expired_token_holds_up_no_other_send(self):
        self.listing(24)

        def expired_once(request):
            first = touser(request.body) == self.recipients[0] and not self.expired_sent
            self.expired_sent = self.expired_sent or first
            return (200, {"errcode": 42001 if first else 0, "errmsg": "x"})

        self.expired_sent = False
        wechat = self.wechat(latency=0.1, answers=[expired_once] * 25)
        result = self.deliver("42001 to the first, 24 recipients, 8 at once", wechat.url)
        self.assertEqual((result.stdout, result.stderr), (b"200\n", b""), result)
        posts = sorted(wechat.posts(), key=lambda p: p.received)
        self.assertEqual(len(posts), 25)
        first = [p for p in posts if touser(p.body) == self.recipients[0]]
        self.assertEqual(len(first), 2)
        self.assertGreaterEqual(first[1].received - first[0].answered, 0.3)
        # While the first recipient's send waited its 300 ms, the other seven places went on:
        # recipients 9 to 15 take them as the first round's answers come, and are posted to
        # before the retry, which waits for its pause. A pause that held up the other sends would
        # post them after it. (A count of the posts in the pause would ask for whole rounds of
        # 100 ms answers within it, which a busy machine does not keep.)
        taken_during = {touser(p.body) for p in posts if p.received < first[1].received}
        self.assertLessEqual(set(self.recipients[8:15]), taken_during,
                             [round(p.received - first[0].received, 3) for p in posts])

    def test_a_reset_connection_costs_only_the_send_on_it_and_posts_nothing_twice(self):
        self.listing(24)
        accepted = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(ACCEPTED)) + ACCEPTED

        def script(index, request):
            # The fourth connection is reset as soon as its first post is in.
            if index == 3:
                return [RESET]
            return [Pause(0.05), accepted, NEXT]

        server = ScriptedServer(script, cert=CA.cert)
        self.addCleanup(server.stop)
        result = self.deliver("a connection reset, 24 recipients, 8 at once",
                              f"https://127.0.0.1:{server.port}")
        self.assertEqual(result.stdout, b"200\n")
        lines = self.failure_lines(result)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("no answer from WeChat; the message may have been delivered", lines[0])
        posted = [touser(r.split(b"\r\n\r\n", 1)[1]) for r in server.requests]
        self.assertEqual(sorted(posted), self.recipients, "each recipient posted exactly once")

    def test_a_token_cache_that_is_down_fails_each_send_at_once(self):
        self.listing(200)
        wechat = self.wechat(latency=0.2)
        result = self.deliver("token cache refuses, 200 recipients, 8 at once", wechat.url,
                              NOTIFIER_TOKEN_CACHE=f"127.0.0.1:{free_port()}")
        self.assertEqual(result.stdout, b"200\n")
        # The first 20 a line each, the rest counted in one: every recipient failed, once.
        lines = self.failure_lines(result)
        self.assertEqual(len(lines), 21, lines)
        self.assertEqual(lines[-1], "notifier: 180 more recipients: not delivered: token cache "
                                    "unreachable")
        self.assertIn("200 of 200 deliveries failed: 200 token cache unreachable",
                      result.stderr.decode())
        self.assertEqual(wechat.requests, [])
        self.assertLess(result.seconds, 5)

    def test_a_rate_spaces_the_starts(self):
        # What the rate paces is the starts, and the journal has each start's time as the run saw
        # it. The posts' arrivals at WeChat also carry each connection's handshake and the
        # machine's load, which may bring two arrivals closer than their starts were.
        self.listing(12)
        wechat = self.wechat(latency=0.0)
        journal = os.path.join(self.dir, "journal")
        os.mkdir(journal, 0o700)
        result = self.deliver("12 recipients at 5 a second, 8 at once", wechat.url,
                              NOTIFIER_RATE="5", NOTIFIER_JOURNAL_DIR=journal)
        self.assertEqual((result.stdout, result.stderr), (b"200\n", b""), result)
        self.assertEqual(sorted(touser(p.body) for p in wechat.posts()), self.recipients)
        [name] = [n for n in os.listdir(journal) if n.endswith(".jsonl")]
        with open(os.path.join(journal, name)) as f:
            records = [json.loads(line) for line in f]
        starts = sorted(epoch_of(r["time"]) for r in records if r["record"] == "started")
        self.assertEqual(len(starts), 12)
        # Evenly spaced, 200 ms apart at the soonest: never more than 5 in a second, and eleven
        # gaps for twelve starts. A record's time is taken when it is written, a few milliseconds
        # after the start it records on a busy machine (a reservation may be written first), so
        # one gap may look that much shorter; the span holds the pace as a whole.
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        self.assertGreaterEqual(min(gaps), 0.19, gaps)
        self.assertGreaterEqual(starts[-1] - starts[0], 2.19)


class FarTokenCacheTest(ConcurrencyTestCase):
    """The token cache behind a relay that delays its answers: reads of sends under way go out
    together on one connection and are answered in order, so that the delay is paid once per round
    of sends, not once per send."""

    def far_cache(self, delay):
        proxy = DelayProxy(self.memcached.host, self.memcached.port, delay)
        self.addCleanup(proxy.stop)
        return proxy

    def token_cache_failures(self, result):
        """The failure lines, each checked to be a token read's: the only failures a far token
        cache may cause. A read that a busy machine keeps past its 100 ms limit is one of them.
        Past the first 20 of a cause, failures are summed in one line, which is not among them."""
        lines = [line for line in self.failure_lines(result) if ": recipient " in line]
        for line in lines:
            self.assertRegex(line, r"not delivered: token cache 127\.0\.0\.1:[0-9]+: ", lines)
        return lines

    def test_a_far_token_cache_is_asked_for_the_reads_under_way_together_on_one_connection(self):
        self.listing(40)
        wechat = self.wechat(latency=0.2)
        # 30 ms away: the reads' 100 ms limit leaves a wide margin on a busy machine.
        far = self.far_cache(0.03)
        result = self.deliver("token cache 30 ms away, 40 recipients, 8 at once", wechat.url,
                              NOTIFIER_TOKEN_CACHE=far.address)
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        lines = self.token_cache_failures(result)
        self.assertEqual(len(wechat.posts()) + len(lines), 40, "each recipient once")
        self.assertEqual(self.memcached.reads(), 40, "one read for each recipient")
        self.assertEqual(far.accepted, 1, "one token cache connection for all reads")
        # The reads of the sends under way went out together: several were out at once with no
        # answer yet, where reads one after the other would never have more than one out. So
        # the distance is paid once per round of sends, not once per send.
        self.assertGreater(far.most_outstanding, 1)

    def test_a_token_cache_that_stops_answering_fails_the_waiting_reads_within_their_limit(self):
        self.listing(64)
        wechat = self.wechat(latency=0.05)
        far = self.far_cache(0.01)
        posts_seen = []

        def silence_after_16(request):
            posts_seen.append(request)
            if len(posts_seen) == 16:
                far.stop_answering()
            return (200, {"errcode": 0, "errmsg": "ok"})

        wechat._answers = [silence_after_16] * 64
        result = self.deliver("token cache silent after 16 posts, 64 recipients, 16 at once",
                              wechat.url, NOTIFIER_TOKEN_CACHE=far.address,
                              NOTIFIER_CONCURRENCY="16")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        own = [line for line in self.failure_lines(result) if ": recipient " in line]
        summary = re.search(r"notifier: (\d+) of 64 deliveries failed: (\d+) token cache",
                            result.stderr.decode())
        self.assertIsNotNone(summary, result)
        failed = int(summary.group(1))
        delivered = len(wechat.posts())
        self.assertGreaterEqual(delivered, 16)
        self.assertEqual(failed + delivered, 64, "every recipient delivered or failed once")
        self.assertEqual(len(own), min(failed, 20), "a line each for the first 20 of the cause")
        self.assertTrue(all("no whole answer within 100 ms" in line for line in own), own)
        # Sixteen at a time, each waiting 100 ms at most: a few rounds, where the 48 reads after
        # the silence one after the other would take 4.8 s at least.
        self.assertLess(result.seconds, 4.5)

    def test_a_token_cache_that_closes_its_connection_under_pipelined_reads_is_connected_again(
            self):
        self.listing(40)
        wechat = self.wechat(latency=0.05)
        # Answers 20 ms away: the reads' 100 ms limit leaves a wide margin on a busy machine, and
        # the reads of a round are still out when the connection goes.
        far = self.far_cache(0.02)
        far.close_after_requests(20)
        result = self.deliver("token cache closes under 10 reads, 40 recipients, 10 at once",
                              wechat.url, NOTIFIER_TOKEN_CACHE=far.address,
                              NOTIFIER_CONCURRENCY="10")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        # What the close is known to cause, however fast the machine: each read answered or
        # failed for the token cache, at least the last read before the close (its answer was
        # still on its way) failed for the close, the connection was made again, and reads
        # after it were delivered. A busy machine may also keep some reads past their limit, or
        # come to write a read's request only after the close, which the kernel then refuses.
        lines = self.token_cache_failures(result)
        for_the_close = ("closed the connection before the end of its answer",
                         "cannot send the request: Broken pipe",
                         "cannot send the request: Connection reset by peer")
        closed = [line for line in lines if any(text in line for text in for_the_close)]
        self.assertGreaterEqual(len(closed), 1, lines)
        self.assertTrue(all(any(text in line for text in for_the_close) or
                            "no whole answer within 100 ms" in line for line in lines), lines)
        failed = {int(line.split("recipient ")[1].split(":")[0]) for line in lines}
        posted = [touser(p.body) for p in wechat.posts()]
        self.assertEqual(len(posted), len(set(posted)), "nobody posted twice")
        self.assertEqual(sorted(posted + [self.recipients[k - 1] for k in failed]),
                         self.recipients, "each recipient delivered or failed, once")
        self.assertGreaterEqual(far.accepted, 2, "a new connection for the reads after")
        self.assertTrue(any(self.recipients.index(r) >= 20 for r in posted),
                        "reads after the close delivered")


class SlowNameLookupTest(ConcurrencyTestCase):
    """WeChat reached by a host name whose lookup takes 200 ms, with 256 sends at once and no more
    descriptors than the run says it needs: the connections made at once share one lookup of the
    name, so that none fails for want of a descriptor and reads as a WeChat that cannot be
    reached."""

    def setUp(self):
        super().setUp()
        reason = private_mount_unavailable()
        if reason:
            self.skipTest(f"a resolver of the test's own cannot run here: {reason}")
        try:
            self.resolver = silent_resolver.SilentResolver(self.dir)
        except OSError as error:
            self.skipTest(f"port 53 on 127.0.0.1 cannot be bound here: {error}")
        self.addCleanup(self.resolver.stop)

    def test_256_connections_at_once_share_one_lookup_within_the_descriptor_budget(self):
        self.listing(600)
        self.resolver.answer_after(0.2)
        wechat = WechatStandin(*CA.issue("wechat-test", alt_names=("DNS:wechat.test",)),
                               latency=0.05)
        self.addCleanup(wechat.stop)
        url = f"https://wechat.test:{wechat.port}"

        def limited(argv):
            # 256 connections and the 34 descriptors beside them: what the run asks for.
            return self.resolver.command(["sh", "-c", 'ulimit -n 290 && exec "$@"', "sh", *argv])

        result = self.run_notifier(env=self.settings(
            NOTIFIER_STATUS_HOST=self.operator.authority,
            NOTIFIER_TOKEN_CACHE=self.memcached.address, NOTIFIER_WECHAT_API=url,
            SSL_CERT_FILE=CA.cert_file, NOTIFIER_CONCURRENCY="256"), wrap=limited, timeout=180)
        observed.append(("SlowNameLookupTest: 600 recipients, 256 at once, a 200 ms lookup",
                         result.seconds))
        self.assertNoSecrets(result, TEST_KEY, TOKEN, *self.recipients)
        self.assertEqual((result.stdout, result.status), (b"200\n", 0))
        # A send that found no descriptor would fail as a WeChat that cannot be reached. On a busy
        # machine, 256 token reads at once may keep one past its 100 ms limit: that is the
        # machine's speed, and the only failure allowed, the rest all delivered once.
        summary = re.compile(
            r"notifier: (\d+) of 600 deliver(y|ies) failed: \1 token cache too slow")
        lines = result.stderr.decode().splitlines()
        self.assertTrue(all(summary.fullmatch(line) or
                            ("not delivered: token cache" in line and
                             ("no whole answer within 100 ms" in line or "too slow" in line))
                            for line in lines), lines)
        failed = [int(m.group(1)) for line in lines if (m := summary.fullmatch(line))]
        posted = [touser(p.body) for p in wechat.posts()]
        self.assertEqual(len(posted), len(set(posted)), "nobody posted twice")
        self.assertEqual(len(posted) + sum(failed), 600, lines)
        # One lookup of the name (its A and AAAA questions), not one a connection.
        self.assertLessEqual(self.resolver.names_asked().get("wechat.test", 0), 2,
                             self.resolver.names_asked())


if __name__ == "__main__":
    unittest.main()
