"""Where a journal's features meet, end to end against a real memcached and WeChat over real TLS:
a retry stopped in a limits pause or met by the daily quota, a run held back after a kill with
every send in flight, a resume of a killed run whose check refuses or whose first post is refused,
an unusable key, and a stop part of the way. Each line that advises names a command that sends,
with how many; every figure counts recipients as the journal does; nobody is posted to twice but
where the operator asked for it."""

import os
import re
import signal
import time
import unittest
from collections import Counter

from journal_case import JournalTestCase, delivered, touser
from standins.operator_server import answer

OK = (200, {"errcode": 0, "errmsg": "ok"})
BUSY = (200, {"errcode": -1, "errmsg": "system busy"})
UNKNOWN_ADVICE = "whose outcome is unknown, who may get the notice twice"


def refusal(code):
    return (200, {"errcode": code, "errmsg": f"refused {code}"})


class FeaturesMeetTest(JournalTestCase):
    def metrics(self):
        with open(os.path.join(self.dir, "notifier.prom")) as f:
            return dict(line.rsplit(" ", 1) for line in f.read().splitlines()
                        if not line.startswith("#"))

    def env(self, **overrides):
        overrides.setdefault("NOTIFIER_METRICS_FILE", os.path.join(self.dir, "notifier.prom"))
        return super().env(**overrides)

    def six_busy_failures(self, later):
        """Six recipients whose one post WeChat refused as busy, then WeChat as `later` says."""
        self.listing(6)
        first_six = lambda i, r: BUSY if i < 6 else later(i - 6, r)
        wechat = self.scripted(first_six, latency=0.05)
        result = self.run_checked()
        self.assertEqual((result.status, result.stdout), (0, b"200\n"), result)
        self.assertIn(b"notifier: left: notifier --retry-failed sends to 6 whose failure may pass",
                      result.stderr)
        return wechat

    def test_a_retry_stopped_in_a_limits_pause_leaves_the_refused_one_to_the_next_retry(self):
        wechat = self.six_busy_failures(lambda i, r: refusal(45011) if i == 1 else OK)
        process = self.start("--retry-failed", NOTIFIER_RESPECT_LIMITS="1")
        self.wait_for_posts(wechat, 8)
        time.sleep(0.5)  # the refusal's answer is in: the run pauses for 10 s
        status, _, err, _ = self.stop(process)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        self.assertEqual(err.decode().splitlines()[-1],
                         "notifier: stopped after 1 of 6 failures retried: 1 delivered, 0 failed; "
                         "notifier --retry-failed sends to 5 whose failure may pass")
        result = self.run_checked("--retry-failed")
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        self.assertEqual(self.taken(wechat), Counter(self.recipients), "each taken once")

    def test_a_retry_met_by_the_daily_quota_names_the_retry_to_run_once_it_is_back(self):
        quota_back = []
        wechat = self.six_busy_failures(lambda i, r: OK if quota_back else refusal(45009))
        result = self.run_checked("--retry-failed", NOTIFIER_RESPECT_LIMITS="1")
        self.assertEqual((result.stdout, result.status), (b"200\n", 69), result)
        self.assertEqual(result.stderr.decode(),
                         "notifier: 6 of 6 not sent: errcode 45009 (daily quota used up), and no "
                         "later post could pass; 0 delivered, 0 failed; not the followers' fault: "
                         "wait for the account's daily quota to renew, then: notifier "
                         "--retry-failed sends to 6 whose failure may pass\n")
        self.assertEqual(self.metrics()['notifier_journal_recipients{standing="failed_retryable"}'],
                         "6")
        quota_back.append(True)
        result = self.run_checked("--retry-failed", NOTIFIER_RESPECT_LIMITS="1")
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        self.assertEqual(self.taken(wechat), Counter(self.recipients), "each taken once")

    def test_a_run_held_back_after_a_kill_with_every_send_in_flight_names_the_one_that_sends(self):
        self.listing(4)
        wechat = self.wechat(latency=30)
        process = self.start(NOTIFIER_CONCURRENCY="4")
        self.wait_for_posts(wechat, 4)
        self.stop(process, signal.SIGKILL)
        wechat.latency = 0
        [journal] = self.journals()

        result = self.run_checked()
        self.assertEqual((result.status, result.stdout), (64, b""), result)
        self.assertEqual(result.stderr.decode(),
                         f"notifier: journal {journal} of this notice and list is unfinished: "
                         f"notifier --resume=unknown sends to 4 {UNKNOWN_ADVICE}; notifier --fresh "
                         f"sends to everybody again in a new journal; nothing was sent\n")
        figures = self.metrics()
        self.assertNotIn("notifier_status_check_code", figures, "no check was made")
        self.assertEqual(figures["notifier_unknown"], "4")
        self.assertEqual(figures['notifier_journal_recipients{standing="in_flight"}'], "4")

        result = self.run_checked("--resume=unknown", NOTIFIER_CONCURRENCY="4")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertEqual(Counter(delivered(wechat)), Counter({r: 2 for r in self.recipients}),
                         "the four sent again, as the operator asked")
        self.assertEqual(self.run_checked("--resume=unknown").status, 66)

    def test_a_resume_of_a_killed_run_says_sent_again_only_once_the_check_lets_it_send(self):
        self.listing(3)
        wechat = self.scripted(lambda i, r: BUSY if i == 1 else OK, latency=30)
        process = self.start()
        self.wait_for_posts(wechat, 1)
        self.stop(process, signal.SIGKILL)
        wechat.latency = 0

        self.operator.respond = lambda index, raw: answer(503)
        result = self.run_checked("--resume=unknown", NOTIFIER_RESPECT_LIMITS="1")
        self.assertEqual(result.stdout, b"503\nserver is down or conf is incorrect!\n", result)
        self.assertNotIn(b"sent again", result.stderr)
        # The post in flight and the next one, reserved on the disk before the kill: the file
        # cannot tell whether that one went out.
        self.assertEqual(self.metrics()["notifier_unknown"], "2")

        self.operator.respond = lambda index, raw: answer(200, reason="OK")
        result = self.run_checked("--resume=unknown", NOTIFIER_RESPECT_LIMITS="1")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertIn(b"outcome unknown (in flight when an earlier run was killed), sent again: "
                      b"recipients 1, 2\n", result.stderr)
        figures = self.metrics()
        self.assertEqual((figures["notifier_unknown"], figures["notifier_delivered"]), ("0", "3"))
        self.assertEqual(figures['notifier_journal_recipients{standing="delivered"}'], "3")
        self.assertEqual(self.taken(wechat)[self.recipients[1]], 1, "refused once, then taken")

    def test_an_unusable_key_ends_the_run_as_every_run_ends(self):
        self.listing(2)
        self.wechat()
        result = self.run_checked("x", "0123456789")
        self.assertEqual((result.stdout, result.status),
                         (b"Error: NewCipher(10 bytes) = aes: invalid key size 10", 255))
        self.assertEqual(self.operator.requests, [], "no status check")
        figures = self.metrics()
        self.assertEqual(figures["notifier_exit_status"], "255")
        self.assertNotIn("notifier_status_check_code", figures)

    def test_a_stop_part_of_the_way_counts_what_was_tried_and_the_resume_completes_the_figures(self):
        self.listing(60)
        # Refused by recipient, not by arrival: two posts under way may reach WeChat in any order.
        first = self.recipients[0]
        wechat = self.scripted(lambda i, r: refusal(45015) if touser(r.body) == first else OK,
                               latency=0.05)
        process = self.start(NOTIFIER_CONCURRENCY="2")
        self.wait_for_posts(wechat, 20)
        status, _, err, _ = self.stop(process)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        lines = err.decode().splitlines()
        stop = re.fullmatch(r"notifier: stopped after (\d+) of 60: (\d+) delivered, 1 failed; "
                            r"notifier --resume sends to (\d+) not started", lines[-1])
        self.assertIsNotNone(stop, lines)
        tried, sent, left = map(int, stop.groups())
        self.assertEqual((sent + 1, tried + left), (tried, 60))
        self.assertLess(tried, 60)
        self.assertIn(f"notifier: 1 of {tried} deliveries failed: 1 errcode 45015 (not written "
                      f"within 48 hours)", lines)

        result = self.run_checked("--resume", NOTIFIER_CONCURRENCY="2")
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        figures = self.metrics()
        self.assertEqual(figures["notifier_delivered"], str(left), "this run's own")
        self.assertEqual(figures['notifier_journal_recipients{standing="delivered"}'], "59")
        self.assertEqual(figures['notifier_journal_recipients{standing="failed_for_good"}'], "1")
        self.assertEqual(figures['notifier_journal_recipients{standing="not_started"}'], "0")
        self.assertEqual(self.taken(wechat), Counter(self.recipients[1:]))


if __name__ == "__main__":
    unittest.main()
