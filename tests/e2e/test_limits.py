"""WeChat's limits, end to end (NOTIFIER_RESPECT_LIMITS=1): the real binary against a real memcached
and WeChat stand-ins over real TLS that refuse posts as an account's limits do. A refusal that
passes pauses the starts and the refused recipient is sent to again; a limit that holds for
everyone stops the starts, the rest are not sent (exit status 69) and --resume sends to exactly
them; ten sends in a row without a connection stop the run. Without the setting, every refusal is
that recipient's failure, as always."""

import json
import os
import time
import unittest
from collections import Counter

import harness
from journal_case import JournalTestCase, touser

OBSERVED = []
OK = (200, {"errcode": 0, "errmsg": "ok"})


def refusal(code):
    return (200, {"errcode": code, "errmsg": f"refused {code}"})


def tearDownModule():
    harness.print_observed_times(OBSERVED)


class LimitsTest(JournalTestCase):
    def deliver(self, name, *args, **overrides):
        settings = {"NOTIFIER_RESPECT_LIMITS": "1"}
        settings.update(overrides)
        result = self.run_checked(*args, **settings)
        OBSERVED.append((name, result.seconds))
        return result

    def test_busy_twice_pauses_and_sends_the_refused_recipient_again(self):
        self.listing(6)
        wechat = self.scripted(lambda i, r: refusal(-1) if i in (1, 2) else OK)
        result = self.deliver("-1 to the 2nd and 3rd of 6 posts")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        for line, seconds in zip(lines, (1, 2)):
            self.assertRegex(line, rf"^notifier: WeChat refused a post: errcode -1 \(WeChat busy\); "
                                   rf"no send starts for {seconds} s, then ")
        posts = wechat.posts()
        self.assertEqual(len(posts), 8)
        self.assertEqual(self.taken(wechat), Counter(self.recipients), "each delivered once")
        second = [p for p in posts if touser(p.body) == self.recipients[1]]
        self.assertEqual(len(second), 3)
        self.assertGreaterEqual(second[1].received - second[0].answered, 1.0)

    def test_a_minute_quota_under_eight_at_once_pauses_once_then_everybody_is_delivered(self):
        self.listing(24)
        quota_until = []

        def quota_for_two_seconds(index, request):
            if not quota_until:
                quota_until.append(time.monotonic() + 2)
            return refusal(45011) if time.monotonic() < quota_until[0] else OK

        wechat = self.scripted(quota_for_two_seconds, latency=0.05)
        result = self.deliver("45011 to every post for 2 s, 24 recipients, 8 at once",
                              NOTIFIER_CONCURRENCY="8")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertNotIn(b"not delivered", result.stderr, "a refusal is no failure")
        self.assertIn(b"errcode 45011; no send starts for 10 s", result.stderr)
        self.assertEqual(self.taken(wechat), Counter(self.recipients), "each delivered once")
        refused = [p for p in wechat.posts() if p.note == "refused"]
        taken = [p for p in wechat.posts() if p.note == "taken"]
        self.assertTrue(refused)
        self.assertGreaterEqual(min(p.received for p in taken) - max(p.answered for p in refused),
                                9.5, "nothing started during the pause")

    def test_a_daily_quota_stops_the_starts_and_resume_sends_to_exactly_those_not_sent(self):
        for concurrency in (1, 4):
            with self.subTest(concurrency=concurrency):
                journal_dir = os.path.join(self.dir, f"journal-{concurrency}")
                os.mkdir(journal_dir)
                metrics = os.path.join(self.dir, f"notifier-{concurrency}.prom")
                self.listing(10)
                quota_used = [True]
                wechat = self.scripted(
                    lambda i, r: refusal(45009) if i >= 3 and quota_used[0] else OK, latency=0.05)
                result = self.deliver(f"45009 after 3 of 10, {concurrency} at once",
                                      NOTIFIER_CONCURRENCY=str(concurrency),
                                      NOTIFIER_JOURNAL_DIR=journal_dir,
                                      NOTIFIER_METRICS_FILE=metrics)
                self.assertEqual((result.stdout, result.status), (b"200\n", 69), result)
                with open(metrics) as f:
                    figures = f.read()
                self.assertIn("\nnotifier_exit_status 69\n", figures)
                self.assertIn('\nnotifier_not_sent{cause="errcode 45009 (daily quota used up)"} 7\n', figures)
                self.assertLessEqual(len(wechat.posts()), 3 + concurrency,
                                     "no post starts after the refusal but those under way")
                delivered = self.taken(wechat)
                self.assertEqual(len(delivered), 3)
                self.assertEqual(result.stderr.decode(),
                                 "notifier: 7 of 10 not sent: errcode 45009 (daily quota used "
                                 "up), and no later post could pass; 3 delivered, 0 failed; not "
                                 "the followers' fault: wait for the account's daily quota to "
                                 "renew, then: notifier --resume sends to 7 not started\n")
                quota_used[0] = False
                posts_before = len(wechat.posts())
                resumed = self.deliver("the resume once the quota is back", "--resume",
                                       NOTIFIER_CONCURRENCY=str(concurrency),
                                       NOTIFIER_JOURNAL_DIR=journal_dir)
                self.assertEqual((resumed.stdout, resumed.stderr, resumed.status),
                                 (b"200\n", b"", 0))
                # With four at once, the posts under way may reach WeChat in any order, so
                # the three it took need not be the first three of the list.
                self.assertEqual(self.taken(wechat, posts_before),
                                 Counter(self.recipients) - delivered)

    def test_ten_sends_in_a_row_without_a_connection_stop_the_run(self):
        self.listing(300)
        self.wechat_url = f"https://127.0.0.1:{harness.free_port()}"  # nothing listens there
        result = self.deliver("WeChat refuses connections, 300 recipients")
        self.assertEqual((result.stdout, result.status), (b"200\n", 69), result)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(sum("not delivered" in line for line in lines), 10, lines)
        self.assertIn("notifier: 290 of 300 not sent: WeChat unreachable, and no later post "
                      "could pass", lines[-1])

    def test_without_the_setting_every_refusal_is_that_recipients_failure(self):
        self.listing(10)
        wechat = self.scripted(lambda i, r: refusal(45009) if i >= 3 else OK)
        result = self.deliver("45009 after 3 of 10, no setting", NOTIFIER_RESPECT_LIMITS=None)
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertEqual(len(wechat.posts()), 10)
        self.assertIn(b"7 of 10 deliveries failed: 7 errcode 45009", result.stderr)

    def test_the_setting_takes_1_0_or_nothing(self):
        # Set but empty is unset, as for every setting with a default.
        self.listing(1)
        wechat = self.wechat()
        for value in ("yes", "2"):
            with self.subTest(value=value):
                result = self.deliver("a bad setting", NOTIFIER_RESPECT_LIMITS=value)
                self.assertEqual((result.status, result.stdout), (2, b""), result)
                self.assertEqual(result.stderr, b"notifier: NOTIFIER_RESPECT_LIMITS must be 1, 0 "
                                                b"or unset\n")
        self.assertEqual(wechat.requests, [])


if __name__ == "__main__":
    unittest.main()
