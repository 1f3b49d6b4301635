"""Each standing a journal gives is what WeChat saw, end to end against a real memcached and WeChat
over real TLS: a refusal of the account or of its token leaves the followers it met reachable by
the command the advice names, which says what to fix first; a stop at once calls unknown only the
posts whose body went out; a full disk and a stop end with the journal's failure, its advice and
figures that say the journal ended the run. Following the advice reaches every follower once."""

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
from standins.silent import SilentServer

OK = (200, {"errcode": 0, "errmsg": "ok"})
ADVICE = re.compile(r"notifier (--resume|--retry-failed|--resume=unknown) sends to (\d+) ")


def refusal(code):
    return (200, {"errcode": code, "errmsg": f"refused {code}"})


def figures(path):
    with open(path) as f:
        return dict(line.rsplit(" ", 1) for line in f.read().splitlines()
                    if not line.startswith("#"))



def stopped_by_job_control(pid):
    """Whether the process `pid` is stopped by a signal (state T in /proc)."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"

class AccountRefusalsTest(JournalTestCase):
    def test_an_account_or_token_refusal_leaves_the_rest_to_the_advised_command(self):
        # WeChat takes 5 of 30, then refuses every post for the account or its token.
        cases = [
            (45009, None, "wait for the account's daily quota to renew"),
            (48001, None, "give the account the permission"),
            (40164, None, "add this machine's address to the account's IP allow list"),
            (40001, None, "fix the process that writes the token cache"),
            (40014, None, "fix the process that writes the token cache"),
            (40001, "1", "fix the process that writes the token cache"),
            (45009, "1", None),
        ]
        for code, limits, remedy in cases:
            with self.subTest(code=code, limits=limits):
                journal_dir = os.path.join(self.dir, f"journal-{code}-{limits}")
                os.mkdir(journal_dir)
                self.listing(30)
                refusing = [True]
                wechat = self.scripted(
                    lambda i, r: refusal(code) if i >= 5 and refusing[0] else OK)
                settings = {"NOTIFIER_JOURNAL_DIR": journal_dir, "NOTIFIER_RESPECT_LIMITS": limits}
                first = self.run_checked(**settings)
                self.assertEqual(first.stdout, b"200\n", first)
                lines = first.stderr.decode().splitlines()
                if remedy is not None:
                    self.assertEqual(first.status, 0, first)
                    # Each follower's own line keeps its words; the summary says what to fix.
                    self.assertRegex(lines[0], rf"^notifier: recipient 6: not delivered: "
                                               rf"errcode: {code}, errmsg: refused {code}")
                    self.assertRegex(lines[-2], rf"^notifier: 25 of 30 deliveries failed: 25 "
                                                rf"errcode {code}.*; not the followers' fault: "
                                                rf".*{re.escape(remedy)}")
                    self.assertEqual(lines[-1], "notifier: left: notifier --retry-failed sends "
                                                "to 25 whose failure may pass")
                else:
                    self.assertEqual(first.status, 69, first)
                    self.assertIn("notifier --resume sends to 25 not started", lines[-1])

                # Once fixed, the command the advice names reaches the 25, and each once.
                refusing[0] = False
                command = ADVICE.search(lines[-1]).group(1)
                followed = self.run_checked(command, **settings)
                self.assertEqual((followed.stdout, followed.stderr, followed.status),
                                 (b"200\n", b"", 0))
                self.assertEqual(self.taken(wechat), Counter(self.recipients))
                nobody = self.run_checked("--retry-failed", **settings)
                self.assertEqual(nobody.status, 66, nobody)


class StopAtOnceTest(JournalTestCase):
    def stop_twice(self, process):
        """Signals `process` a second time only once it said it took the first: sent at once,
        two signals of one kind may be pending as one."""
        process.send_signal(signal.SIGTERM)
        said = b""
        deadline = time.monotonic() + 30
        while b"notifier: stopping: " not in said and time.monotonic() < deadline:
            ready, _, _ = select.select([process.stderr], [], [], 1)
            chunk = os.read(process.stderr.fileno(), 4096) if ready else b""
            if ready and not chunk:
                break
            said += chunk
        self.assertIn(b"notifier: stopping: ", said, "the first signal was not taken")
        status, out, err, seconds = self.stop(process)
        return status, out, said + err, seconds

    def test_a_second_signal_during_token_reads_leaves_nobody_unknown(self):
        self.listing(30)
        wechat = self.wechat()
        # Every token read's answer takes a second, and a read gives up after 100 ms: the run is
        # frozen by the relay the moment the eighth read is out, and both signals wait for it to
        # go on, so that they find the eight sends reading however busy the machine is.
        far = DelayProxy(self.memcached.host, self.memcached.port, 1.0)
        self.addCleanup(far.stop)
        process = self.start(NOTIFIER_CONCURRENCY="8", NOTIFIER_TOKEN_CACHE=far.address)
        far.on_requests(8, lambda: os.kill(process.pid, signal.SIGSTOP))
        deadline = time.monotonic() + 30
        while not stopped_by_job_control(process.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(far.requests, 8, "the eight token reads did not start")
        # Two signals of one kind would be pending as one: the first is SIGINT, taken first.
        process.send_signal(signal.SIGTERM)
        process.send_signal(signal.SIGINT)
        status, out, err, _ = self.stop(process, sig=signal.SIGCONT)
        self.assertEqual((status, out), (128 + signal.SIGINT, b"200\n"), err)
        self.assertEqual(wechat.posts(), [])
        self.assertNotIn(b"unknown", err)
        self.assertEqual(err.decode().splitlines()[-1],
                         "notifier: stopped after 0 of 30: 0 delivered, 0 failed; notifier "
                         "--resume sends to 30 not started")
        [journal] = self.journals()
        handed_back = [r for r in self.records(journal) if r["record"] == "not-sent"]
        self.assertEqual(len(handed_back), 8)
        self.assertEqual({r["cause"] for r in handed_back}, {"stopped before the post went out"})

        resumed = self.run_checked("--resume")
        self.assertEqual((resumed.stdout, resumed.stderr, resumed.status), (b"200\n", b"", 0))
        self.assertEqual(Counter(delivered(wechat)), Counter(self.recipients))

    def test_a_second_signal_calls_unknown_only_the_posts_whose_body_went_out(self):
        cases = [
            # No TLS handshake ever: the posts wait for their connection.
            ("a WeChat that never finishes the handshake", "silent", 0, "--resume sends to 10 "
             "not started"),
            # The posts went out whole and their answers are held.
            ("a WeChat that holds its answers", "slow", 4, "--resume=unknown to 4 whose outcome "
             "is unknown"),
        ]
        for name, kind, unknown, advice in cases:
            with self.subTest(name):
                journal_dir = os.path.join(self.dir, f"journal-{kind}")
                os.mkdir(journal_dir)
                self.listing(10)
                if kind == "silent":
                    silent = SilentServer()
                    self.addCleanup(silent.stop)
                    self.wechat_url = f"https://127.0.0.1:{silent.port}"
                    ready = lambda: silent.accepted >= 4  # noqa: E731
                else:
                    wechat = self.wechat(latency=30)
                    ready = lambda: len(wechat.posts()) >= 4  # noqa: E731
                process = self.start(NOTIFIER_CONCURRENCY="4", NOTIFIER_JOURNAL_DIR=journal_dir)
                deadline = time.monotonic() + 30
                while not ready() and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertTrue(ready(), "the four posts did not get going")
                status, _, err, _ = self.stop_twice(process)
                self.assertEqual(status, 128 + signal.SIGTERM, err)
                last = err.decode().splitlines()[-1]
                self.assertIn(advice, last)
                self.assertEqual(f"whose outcome is unknown" in last, unknown > 0, last)


class FullDiskAndStopTest(JournalTestCase):
    def test_a_full_disk_then_a_stop_ends_with_the_journals_failure_and_its_advice(self):
        reason = harness.private_mount_unavailable()
        if reason:
            self.skipTest(f"no small file system of its own here: {reason}")
        self.listing(300)
        # Answers held long enough that the stop surely comes while the sends are under way.
        wechat = self.wechat(latency=5)
        metrics = os.path.join(self.dir, "notifier.prom")
        # A file system of 8 KiB for the journal, in a mount namespace of the run's own: it fills
        # with the first sends' records, while they wait for WeChat's answers.
        script = 'mount -t tmpfs -o size=8k,mode=0755 tmpfs "$0" && exec "$1"'
        process = subprocess.Popen(
            ["unshare", "--mount", "sh", "-c", script, self.journal_dir, harness.NOTIFIER_BIN],
            env=self.env(NOTIFIER_CONCURRENCY="64", NOTIFIER_METRICS_FILE=metrics),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_for_posts(wechat, 20)
        time.sleep(0.2)
        status, out, err, _ = self.stop(process)
        lines = err.decode().splitlines()
        self.assertEqual((status, out), (74, b"200\n"), lines)
        # The disk may fill before the stop or while the sends under way finish after it: either
        # way the journal's failure ends the run.
        self.assertTrue(any("No space left on device; no send starts after this one" in line
                            for line in lines), lines)
        self.assertTrue(any(line.startswith("notifier: stopping: no new sends; ")
                            for line in lines), lines)
        self.assertRegex(lines[-1], r"^notifier: the journal failed after \d+ of 300: \d+ "
                                    r"delivered, 0 failed; notifier --resume sends to \d+ "
                                    r"not started")
        self.assertFalse(any("stopped after" in line for line in lines), lines)
        samples = figures(metrics)
        self.assertEqual((samples["notifier_exit_status"], samples["notifier_stopped"],
                          samples["notifier_journal_failed"]), ("74", "0", "1"))


if __name__ == "__main__":
    unittest.main()
