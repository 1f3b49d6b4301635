"""Runs with a journal as operators walk them, end to end against a real memcached and WeChat over
real TLS: a resume after a refused status check or after a retry, a plain run after a kill, a retry
of token cache failures, stops that stop at once whatever the run waits on, an empty journal left
by a power cut, the metrics file on every exit, and a concurrency that does not fit the process's
descriptors. Nobody is skipped, and nobody is posted to twice."""

import fcntl
import os
import re
import select
import signal
import subprocess
import time
import unittest
from collections import Counter

import harness
from journal_case import JournalTestCase, delivered
from standins.delay_proxy import DelayProxy
from standins.operator_server import answer
from standins.silent import SilentServer
from standins import silent_resolver

BUSY = (200, {"errcode": -1, "errmsg": "system busy"})
# Seconds from the signal to the process's end that show it did not wait out the limit of what
# it waited on (30 s for a status check's or a post's answer): far from that limit, and far above
# a busy machine's slowness.
STOP_WITHIN = 10.0
TOKEN_READ_LIMIT = 0.1  # a token read that gets no answer ends no sooner than this
OBSERVED = []


def tearDownModule():
    harness.print_observed_times(OBSERVED)


class ResumePathsTest(JournalTestCase):
    def posts_by_recipient(self, wechat):
        return Counter(delivered(wechat))

    def test_a_resume_after_a_refused_check_or_a_finished_retry_sends_to_everyone_left(self):
        self.listing(20)
        for between in ("a resume refused by a 503", "a retry-failed that ran to its end"):
            with self.subTest(between):
                journal_dir = os.path.join(self.dir, between.replace(" ", "-"))
                os.mkdir(journal_dir)
                # The first two posts are refused as busy: failures that a retry may pass.
                busy = 2 if "retry" in between else 0
                wechat = self.wechat(latency=0.05, answers=[BUSY] * busy)
                process = self.start_signalled(wechat, 6, signal.SIGTERM, NOTIFIER_CONCURRENCY="2",
                                               NOTIFIER_JOURNAL_DIR=journal_dir)
                status, _, err = self.ended(process)
                self.assertEqual(status, 128 + signal.SIGTERM, err)
                if busy:
                    result = self.run_checked("--retry-failed", NOTIFIER_JOURNAL_DIR=journal_dir)
                    self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
                else:
                    self.operator.respond = lambda index, raw: answer(503)
                    result = self.run_checked("--resume", NOTIFIER_JOURNAL_DIR=journal_dir)
                    self.operator.respond = lambda index, raw: answer(200, reason="OK")
                    self.assertEqual(result.stdout, b"503\nserver is down or conf is incorrect!\n")
                posts_before = len(wechat.posts())
                result = self.run_checked("--resume", NOTIFIER_JOURNAL_DIR=journal_dir)
                self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
                self.assertGreater(len(wechat.posts()), posts_before, "the rest were sent")
                posts = self.posts_by_recipient(wechat)
                for position, recipient in enumerate(self.recipients, start=1):
                    self.assertEqual(posts[recipient], 2 if position <= busy else 1, position)

    def test_a_plain_run_after_a_kill_refuses_and_no_resume_goes_back_past_a_newer_run(self):
        self.listing(30)
        wechat = self.wechat(latency=0.05)
        process = self.start(NOTIFIER_CONCURRENCY="2")
        self.wait_for_posts(wechat, 10)
        self.stop(process, signal.SIGKILL)
        [killed] = self.journals()
        posts_at_kill = len(wechat.posts())
        status_checks = len(self.operator.requests)

        result = self.run_checked()
        self.assertEqual((result.status, result.stdout), (64, b""), result)
        self.assertRegex(result.stderr.decode(),
                         rf"^notifier: journal {re.escape(killed)} of this notice and list is "
                         r"unfinished: notifier --resume sends to \d+ not started(; notifier "
                         r"--resume=unknown to \d+ whose outcome is unknown, who may get the "
                         r"notice twice)?; notifier --fresh sends to everybody again in a new "
                         r"journal; nothing was sent\n$")
        self.assertEqual(len(self.operator.requests), status_checks, "no status check")

        # The clock stepped forward a day before the kill: names no longer follow the runs.
        stepped = re.sub(r"-\d{8}T", "-20991231T", killed)
        os.rename(killed, stepped)
        result = self.run_checked("--fresh")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertEqual(len(wechat.posts()), posts_at_kill + 30, "everybody again, once")

        result = self.run_checked("--resume")
        self.assertEqual((result.status, result.stdout), (66, b""), result)
        self.assertIn(b"has nobody left that no run started; nobody is left to send to; nothing "
                      b"was sent", result.stderr)
        self.assertEqual(len(wechat.posts()), posts_at_kill + 30, "the killed run stays as it is")

    def test_retry_failed_sends_again_to_those_the_token_cache_failed(self):
        self.listing(5)
        wechat = self.wechat()
        result = self.run_checked(NOTIFIER_TOKEN_CACHE=f"127.0.0.1:{harness.free_port()}")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertIn(b"5 of 5 deliveries failed: 5 token cache unreachable", result.stderr)
        self.assertEqual(wechat.posts(), [])
        [journal] = self.journals()
        failed = [r for r in self.records(journal) if r["record"] == "failed"]
        self.assertEqual([(r["retryable"], r["uncertain"]) for r in failed], [(True, False)] * 5)

        result = self.run_checked("--retry-failed")
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        self.assertEqual(sorted(delivered(wechat)), self.recipients)


class StopTest(JournalTestCase):
    def assertStoppedAtOnce(self, process, waiting, what, within=STOP_WITHIN):
        """Signals `process` once `waiting()` shows it waits on what the case is about."""
        deadline = time.monotonic() + 60
        while not waiting() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(waiting(), f"{what}: the run never got to the wait")
        status, out, err, seconds = self.stop(process)
        OBSERVED.append((what, seconds))
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        self.assertLess(seconds, within, f"{what}: the stop took {seconds:.2f} s")
        return out, err

    @staticmethod
    def started_in(journal_dir):
        """Whether a journal in `journal_dir` holds a started record yet (read as text: its last
        line may be half written)."""
        for name in os.listdir(journal_dir):
            if name.endswith(".jsonl"):
                with open(os.path.join(journal_dir, name), encoding="utf-8") as f:
                    if '"record":"started"' in f.read():
                        return True
        return False

    def last_record(self):
        [journal] = self.journals()
        return self.records(journal)[-1]

    def test_a_stop_ends_the_run_at_once_whatever_it_waits_on(self):
        self.listing(300)
        wechat = self.wechat()
        silent = SilentServer()
        self.addCleanup(silent.stop)
        # Each case is signalled once the run asks the silent server, and the token cache's
        # once a send has started too.
        cases = [
            ("a silent token cache", {"NOTIFIER_TOKEN_CACHE": f"127.0.0.1:{silent.port}"}, True),
            ("a silent operator server", {"NOTIFIER_STATUS_HOST": f"127.0.0.1:{silent.port}"},
             False),
        ]
        for what, overrides, sending in cases:
            with self.subTest(what):
                journal_dir = os.path.join(self.dir, what.replace(" ", "-"))
                os.mkdir(journal_dir)
                accepted = silent.accepted
                began = time.monotonic()
                process = self.start(NOTIFIER_JOURNAL_DIR=journal_dir, **overrides)
                out, err = self.assertStoppedAtOnce(
                    process, lambda: silent.accepted > accepted
                    and (not sending or self.started_in(journal_dir)), what)
                # The signal went no later than this.
                signalled_within = time.monotonic() - began
                [journal] = [os.path.join(journal_dir, f) for f in os.listdir(journal_dir)
                             if f.endswith(".jsonl")]
                records = self.records(journal)
                self.assertEqual((records[-1]["record"], records[-1]["stopped"]),
                                 ("end", "SIGTERM"))
                started = sum(1 for r in records if r["record"] == "started")
                # One at a time, at 100 ms a token read at least: no more than the time to the
                # signal allows; none without a status check.
                self.assertLessEqual(started, 1 + int(signalled_within / TOKEN_READ_LIMIT), what)
                if "operator" in what:
                    self.assertEqual(started, 0)
                failed = sum(1 for r in records if r["record"] == "failed")
                advice = f"notifier --resume sends to {300 - started} not started"
                if failed:
                    advice += f"; notifier --retry-failed to {failed} whose failure may pass"
                self.assertEqual(err.decode().splitlines()[-1],
                                 f"notifier: stopped after {started} of 300: 0 delivered, "
                                 f"{failed} failed; {advice}")
                if "operator" in what:
                    self.assertEqual(out, b"")
        self.assertEqual(wechat.posts(), [])

    def test_a_second_signal_ends_the_posts_under_way_at_once_leaving_them_unknown(self):
        self.listing(10)
        wechat = self.wechat(latency=60)  # every post hangs
        process = self.start(NOTIFIER_CONCURRENCY="4")
        self.wait_for_posts(wechat, 4)
        process.send_signal(signal.SIGTERM)
        ready, _, _ = select.select([process.stderr], [], [], 10)
        self.assertTrue(ready, "the first signal is answered at once")
        self.assertEqual(process.stderr.readline().decode(),
                         "notifier: stopping: no new sends; 4 under way finish within their "
                         "limits; signal again to stop now\n")
        status, out, err, seconds = self.stop(process)
        OBSERVED.append(("a second SIGTERM, four posts hanging", seconds))
        self.assertLess(seconds, STOP_WITHIN, "the posts under way are not waited for")
        self.assertEqual((status, out), (128 + signal.SIGTERM, b"200\n"), err)
        self.assertEqual(err.decode().splitlines(), [
            "notifier: stopped after 4 of 10: 0 delivered, 0 failed; notifier --resume sends to 6 "
            "not started; notifier --resume=unknown to 4 whose outcome is unknown, who may get "
            "the notice twice"])
        [journal] = self.journals()
        records = self.records(journal)
        self.assertEqual([r["recipient"] for r in records if r["record"] == "started"],
                         [1, 2, 3, 4])
        self.assertEqual([r for r in records if r["record"] in ("delivered", "failed")], [])
        self.assertEqual((records[-1]["record"], records[-1]["stopped"]), ("end", "SIGTERM"))
        # The resume names them, and sends to them only when asked to.
        wechat.latency = 0
        result = self.run_checked("--resume", NOTIFIER_CONCURRENCY="4")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertIn(b"not sent again: recipients 1, 2, 3, 4 (notifier --resume=unknown sends "
                      b"to them)", result.stderr)

    def test_a_stop_during_the_start_up_lookup_ends_at_once_and_sends_nothing(self):
        reason = harness.private_mount_unavailable()
        if reason:
            self.skipTest(f"no private resolver here: {reason}")
        try:
            resolver = silent_resolver.SilentResolver(self.dir)
        except OSError as error:
            self.skipTest(f"port 53 is taken here: {error}")
        self.addCleanup(resolver.stop)
        self.listing(3)
        wechat = self.wechat()
        resolver.note_only()
        process = self._start_wrapped(resolver, NOTIFIER_TOKEN_CACHE="token-cache.invalid:11211")
        # Signalled once the lookup is under way, the run ends well before its 5 s limit.
        out, err = self.assertStoppedAtOnce(process, lambda: resolver.names_asked(),
                                            "a silent resolver at start-up", within=4.0)
        self.assertEqual((out, err), (b"", b"notifier: stopped by SIGTERM before any send; "
                                           b"nothing was sent\n"))
        self.assertEqual((self.operator.requests, wechat.posts(), self.journals()), ([], [], []))

    def _start_wrapped(self, resolver, **overrides):
        return subprocess.Popen(resolver.command([harness.NOTIFIER_BIN]), env=self.env(**overrides),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def test_no_send_starts_after_the_signal_with_a_slow_token_cache(self):
        self.listing(200)
        wechat = self.wechat(latency=0.05)
        far = DelayProxy(self.memcached.host, self.memcached.port, 0.08)
        self.addCleanup(far.stop)
        # Frozen at the fifth post, the run is signalled with the journal's starts known.
        process = self.start_signalled(wechat, 5, signal.SIGSTOP, NOTIFIER_CONCURRENCY="64",
                                       NOTIFIER_TOKEN_CACHE=far.address)
        self.frozen(process)
        [journal] = self.journals()

        def started():
            return {r["recipient"] for r in self.records(journal) if r["record"] == "started"}

        before = started()
        process.send_signal(signal.SIGTERM)
        process.send_signal(signal.SIGCONT)
        resumed = time.monotonic()
        status, _, err = self.ended(process)
        OBSERVED.append(("a token cache 80 ms away, 64 at once", time.monotonic() - resumed))
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        after = started()
        self.assertLessEqual(before, after)
        # A start that had asked for a stop just before the freeze may still write its record;
        # every later one asks again and sees the signal.
        self.assertLessEqual(len(after - before), 1, f"sends started after the signal: "
                                                     f"{sorted(after - before)}")

    def test_a_signal_after_the_last_start_lets_the_run_end_as_usual(self):
        self.listing(5)
        wechat = self.wechat(latency=0.5)
        process = self.start(NOTIFIER_CONCURRENCY="5")
        self.wait_for_posts(wechat, 5)
        status, out, err, _ = self.stop(process)
        self.assertEqual((status, out, err), (0, b"200\n", b""))
        self.assertEqual(self.last_record()["delivered"], 5)

    def test_a_stopped_retry_counts_its_own_retries_and_names_itself_to_continue(self):
        self.listing(30)
        busy = self.wechat(answers=[BUSY] * 30)
        self.assertEqual(self.run_checked().status, 0)
        self.assertEqual(len(busy.posts()), 30)
        wechat = self.wechat(latency=0.05)
        process = self.start_signalled(wechat, 5, signal.SIGTERM, "--retry-failed")
        status, _, err = self.ended(process)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        line = err.decode().splitlines()[-1]
        match = re.fullmatch(r"notifier: stopped after (\d+) of 30 failures retried: (\d+) "
                             r"delivered, 0 failed; notifier --retry-failed sends to (\d+) whose "
                             r"failure may pass", line)
        self.assertIsNotNone(match, line)
        retried, sent, left = map(int, match.groups())
        self.assertEqual((retried, sent, left), (len(wechat.posts()), retried, 30 - retried))
        result = self.run_checked("--retry-failed")
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        self.assertEqual(sorted(delivered(wechat)), self.recipients)


class JournalFilesTest(JournalTestCase):
    def test_an_empty_newest_journal_is_named_and_passed_over(self):
        self.listing(10)
        wechat = self.wechat(latency=0.05)
        process = self.start()
        self.wait_for_posts(wechat, 3)
        self.stop(process)
        empty = os.path.join(self.journal_dir, "notifier-00000099-20261216T100000.000Z.jsonl")
        open(empty, "w").close()
        result = self.run_checked("--resume")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertEqual(result.stderr.decode(),
                         f"notifier: journal {empty} holds no run record (cut off as it was "
                         "made); passed over\n")
        self.assertEqual(sorted(delivered(wechat)), self.recipients)

    def test_the_metrics_file_is_written_on_every_exit(self):
        self.listing(12)
        wechat = self.wechat(latency=0.05)
        metrics = os.path.join(self.dir, "notifier.prom")

        def figures():
            with open(metrics) as f:
                return dict(line.rsplit(" ", 1) for line in f.read().splitlines()
                            if not line.startswith("#"))

        def run(*args):
            result = self.run_checked(*args, NOTIFIER_METRICS_FILE=metrics,
                                      NOTIFIER_CONCURRENCY="4")
            self.assertEqual(figures()["notifier_exit_status"], str(result.status))
            return result

        self.assertEqual(run("--resume").status, 66)
        with open(os.path.join(self.journal_dir, "notifier.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertEqual(run().status, 75)
        process = self.start_signalled(wechat, 4, signal.SIGKILL, NOTIFIER_CONCURRENCY="4")
        self.assertEqual(self.ended(process)[0], -signal.SIGKILL)
        self.assertEqual(run().status, 64)
        self.assertEqual(run("--retry-failed").status, 66)
        result = run("--resume")
        self.assertEqual(result.status, 0, result)
        listed = re.search(rb"not sent again: recipients? ([0-9, ]+)", result.stderr)
        unknown = len(listed.group(1).split(b", ")) if listed else 0
        self.assertEqual(figures()["notifier_unknown"], str(unknown))
        [journal] = self.journals()
        with open(journal, "a") as f:
            f.write("not a record\n{}\n")
        self.assertEqual(run("--resume=unknown").status, 65)


class DescriptorLimitTest(JournalTestCase):
    def test_a_concurrency_that_does_not_fit_the_descriptor_limit_is_refused(self):
        self.listing(20)
        wechat = self.wechat()

        def limited(argv):
            return ["sh", "-c", 'ulimit -n 64 && exec "$@"', "sh", *argv]

        result = self.run_notifier(env=self.env(NOTIFIER_CONCURRENCY="256"), wrap=limited)
        self.assertEqual((result.status, result.stdout), (2, b""), result)
        self.assertEqual(result.stderr, b"notifier: NOTIFIER_CONCURRENCY=256 needs 290 open "
                                        b"descriptors, but this process may open only 64 (ulimit "
                                        b"-n); lower NOTIFIER_CONCURRENCY or raise the limit; "
                                        b"nothing was sent\n")
        self.assertEqual(self.operator.requests, [])
        result = self.run_notifier(env=self.env(NOTIFIER_CONCURRENCY="16"), wrap=limited)
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        self.assertEqual(sorted(delivered(wechat)), self.recipients)


if __name__ == "__main__":
    unittest.main()
