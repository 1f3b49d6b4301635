"""The delivery journal, end to end: the real binary against a real memcached and WeChat stand-ins
over real TLS, with NOTIFIER_JOURNAL_DIR set. Runs killed and resumed, stopped cleanly by a
signal, retried for the failures that may pass, two runs at once, journals cut short or damaged,
a directory that cannot be written, a disk that fills, and the metrics file. The journal never
holds a token, the key or an OpenID."""

import fcntl
import json
import os
import re
import signal
import subprocess
import time
import unittest
from collections import Counter

import harness
from journal_case import JournalTestCase, delivered, touser
from standins.operator_server import answer

BUSY = (200, {"errcode": -1, "errmsg": "system busy"})
OK = (200, {"errcode": 0, "errmsg": "ok"})


class JournalTest(JournalTestCase):
    def test_a_run_writes_one_record_a_step_and_no_secret(self):
        self.listing(5)
        self.wechat()
        result = self.run_checked(NOTIFIER_CONCURRENCY="2")
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        [journal] = self.journals()
        records = self.records(journal)
        header = records[0]
        self.assertEqual(list(header), ["record", "kind", "identity", "started", "recipients",
                                        "concurrency"])
        self.assertEqual((header["kind"], header["recipients"], header["concurrency"]),
                         ("send", 5, 2))
        self.assertRegex(header["identity"], r"^[0-9a-f]{64}$")
        for position in range(1, 6):
            kinds = [r["record"] for r in records if r.get("recipient") == position]
            self.assertEqual(kinds, ["started", "delivered"], position)
        self.assertEqual(records[-1]["record"], "end")
        self.assertEqual((records[-1]["delivered"], records[-1]["failed"]), (5, 0))
        # Another message is another run: it never continues this journal.
        self.write_message("another notice")
        result = self.run_checked("--resume")
        self.assertEqual(result.status, 66, result)
        self.assertEqual(result.stdout, b"")

    def test_killed_runs_resume_without_sending_anyone_twice(self):
        self.listing(60)
        wechat = self.wechat(latency=0.05)
        unknown = set()
        for kill_after in (10, 30):
            process = self.start(*(["--resume"] if kill_after == 30 else []),
                                 NOTIFIER_CONCURRENCY="4")
            self.wait_for_posts(wechat, kill_after)
            process.kill()
            process.communicate()
            if kill_after == 30:
                break
        result = self.run_checked("--resume", NOTIFIER_CONCURRENCY="4")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        lines = result.stderr.decode().splitlines()
        if lines:
            # The unknown ones listed, then the one command that reaches them.
            self.assertEqual(len(lines), 2, lines)
            listed = lines[0].split("not sent again: recipient")[1].split(" (")[0]
            unknown = {int(p) for p in listed.lstrip("s ").split(", ")}
            self.assertEqual(lines[1], f"notifier: left: notifier --resume=unknown sends to "
                                       f"{len(unknown)} whose outcome is unknown, who may get "
                                       f"the notice twice")
        # At most the sends in flight (4) and those reserved ahead of them (4) for each of the
        # two kills: a kill cannot tell its journal from one a power cut left.
        self.assertLessEqual(len(unknown), 16)
        posts = Counter(delivered(wechat))
        for position, recipient in enumerate(self.recipients, start=1):
            if position in unknown:
                self.assertLessEqual(posts[recipient], 1, position)
            else:
                self.assertEqual(posts[recipient], 1, position)
        # Only --resume=unknown sends to the unknown ones, once more each.
        again = self.run_checked("--resume=unknown", NOTIFIER_CONCURRENCY="4")
        self.assertEqual((again.stdout, again.status), (b"200\n", 0), again)
        posts = Counter(delivered(wechat))
        self.assertTrue(all(posts[r] >= 1 for r in self.recipients))
        self.assertEqual(sum(posts.values()), 60 + sum(1 for p in unknown
                                                       if posts[self.recipients[p - 1]] == 2))

    def test_a_signal_stops_the_run_cleanly_and_resume_finishes_it(self):
        self.listing(40)
        wechat = self.wechat(latency=0.05)
        process = self.start_signalled(wechat, 8, signal.SIGTERM, NOTIFIER_CONCURRENCY="4")
        status, out, err = self.ended(process)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        lines = err.decode().splitlines()
        stop = re.fullmatch(r"notifier: stopped after (\d+) of 40: (\d+) delivered, 0 failed; "
                            r"notifier --resume sends to (\d+) not started", lines[-1])
        self.assertIsNotNone(stop, lines[-1])
        started, sent, left = map(int, stop.groups())
        # The sends under way at the signal finished: every one started was delivered.
        self.assertEqual((started, started + left), (sent, 40), lines[-1])
        [journal] = self.journals()
        end = self.records(journal)[-1]
        self.assertEqual((end["record"], end["stopped"]), ("end", "SIGTERM"))
        result = self.run_checked("--resume", NOTIFIER_CONCURRENCY="4")
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        self.assertEqual(sorted(delivered(wechat)), self.recipients)

    def test_retry_failed_sends_again_to_the_failures_that_may_pass_and_no_others(self):
        self.listing(8)
        answers = {1: (200, {"errcode": 45015, "errmsg": "out of time"}),
                   2: (200, {"errcode": -1, "errmsg": "system busy"}),
                   3: (503, "busy"),
                   4: (200, {"errcode": 40003, "errmsg": "invalid openid"}),
                   5: (200, {"errcode": 45011, "errmsg": "minute quota"}),
                   6: (404, "not found")}
        by_recipient = {r: answers.get(i) for i, r in enumerate(self.recipients, start=1)}
        first_round = True

        def answer_for(request):
            return (by_recipient[touser(request.body)] if first_round else None) or \
                (200, {"errcode": 0, "errmsg": "ok"})

        wechat = self.wechat(answers=[answer_for] * 100)
        result = self.run_checked()
        self.assertEqual(result.status, 0, result)
        first_round = False
        result = self.run_checked("--retry-failed")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0))
        self.assertEqual(result.stderr, b"notifier: left: notifier --resume=unknown sends to 1 "
                                        b"whose outcome is unknown, who may get the notice twice\n")
        # -1 and 45011 said WeChat did not take the message; a 503 says nothing of what became of
        # it, so only --resume=unknown sends there again.
        retried = [touser(p.body) for p in wechat.posts()[8:]]
        self.assertEqual(sorted(retried), [self.recipients[1], self.recipients[4]])
        # What WeChat may have taken goes again only when the operator says so, listed.
        result = self.run_checked("--resume=unknown")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertEqual(result.stderr, b"notifier: no answer from WeChat to an earlier post, which "
                                        b"may have been delivered, sent again: recipient 3\n")
        self.assertEqual([touser(p.body) for p in wechat.posts()[10:]], [self.recipients[2]])
        # Recorded in the same journal, as a run of its own.
        [journal] = self.journals()
        kinds = [r["kind"] for r in self.records(journal) if r["record"] == "run"]
        self.assertEqual(kinds, ["send", "retry-failed", "resume"])

    def test_a_second_run_while_one_holds_the_directory_exits_75_and_sends_nothing(self):
        self.listing(3)
        wechat = self.wechat()
        with open(os.path.join(self.journal_dir, "notifier.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for args in ([], ["--resume"], ["--retry-failed"]):
                with self.subTest(args=args):
                    result = self.run_checked(*args)
                    self.assertEqual((result.status, result.stdout), (75, b""), result)
                    self.assertEqual(result.stderr.count(b"\n"), 1, result)
        self.assertEqual(self.operator.requests, [], "no status request")
        self.assertEqual(wechat.requests, [])

    def test_a_journal_cut_by_a_kill_resumes_and_a_damaged_one_is_refused(self):
        self.listing(6)
        wechat = self.wechat()
        self.assertEqual(self.run_checked().status, 0)
        [journal] = self.journals()
        with open(journal, encoding="utf-8") as f:
            lines = f.read().splitlines(keepends=True)
        header, body = lines[0], lines[1:-1]
        # Recipients 1 to 3 done, 4 started, and a record cut in the middle of its line; with no
        # reservation, as an earlier version wrote a journal.
        body = [line for line in body if "recipient" in json.loads(line)]
        kept = [line for line in body if json.loads(line)["recipient"] <= 3]
        started4 = next(line for line in body
                        if json.loads(line) == {**json.loads(line), "record": "started",
                                                "recipient": 4})
        cut = next(line for line in body if json.loads(line)["recipient"] == 4 and
                   json.loads(line)["record"] == "delivered")[:25]
        with open(journal, "w", encoding="utf-8") as f:
            f.write(header + "".join(kept) + started4 + cut)
        result = self.run_checked("--resume")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertIn(b"outcome unknown (in flight when an earlier run was killed), not sent again: "
                      b"recipient 4 (notifier --resume=unknown sends to them)", result.stderr)
        self.assertEqual([touser(p.body) for p in wechat.posts()[6:]], self.recipients[4:])

        # Damage anywhere but in a last line cut short refuses the resume, naming the line.
        with open(journal, encoding="utf-8") as f:
            lines = f.read().splitlines(keepends=True)
        lines[2] = "not a record\n"
        with open(journal, "w", encoding="utf-8") as f:
            f.write("".join(lines[:-1]))
        requests_before = len(self.operator.requests)
        result = self.run_checked("--resume")
        self.assertEqual((result.status, result.stdout), (65, b""), result)
        self.assertIn(f"journal {journal} line 3: ".encode(), result.stderr)
        self.assertEqual(len(self.operator.requests), requests_before)
        self.assertEqual(len(wechat.posts()), 8)

    def test_a_journal_directory_that_cannot_be_used_is_a_settings_error(self):
        self.listing(2)
        wechat = self.wechat()
        for directory in (os.path.join(self.dir, "missing"), self.message_file, "/proc/self"):
            with self.subTest(directory=directory):
                result = self.run_checked(NOTIFIER_JOURNAL_DIR=directory)
                self.assertEqual((result.status, result.stdout), (2, b""), result)
                self.assertTrue(result.stderr.startswith(b"notifier: NOTIFIER_JOURNAL_DIR "),
                                result)
        result = self.run_checked("--resume", NOTIFIER_JOURNAL_DIR=None)
        self.assertEqual((result.status, result.stdout), (2, b""), result)
        self.assertEqual(wechat.requests, [])

    def test_a_journal_directory_set_empty_is_no_journal(self):
        # As an environment file leaves it: set, with nothing after the equals sign.
        self.listing(2)
        wechat = self.wechat()
        resume = self.run_checked("--resume", NOTIFIER_JOURNAL_DIR="")
        self.assertEqual((resume.status, resume.stdout), (2, b""), resume)
        self.assertIn(b"NOTIFIER_JOURNAL_DIR is not set", resume.stderr)
        result = self.run_checked(NOTIFIER_JOURNAL_DIR="", NOTIFIER_METRICS_FILE="",
                                  NOTIFIER_CONCURRENCY="", NOTIFIER_RESPECT_LIMITS="")
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"200\n", b""))
        self.assertEqual(len(wechat.posts()), 2)
        self.assertEqual(self.journals(), [])

    def test_journals_past_the_keeping_that_serve_nobody_are_removed_at_a_runs_start(self):
        self.listing(3)
        busy = []
        self.scripted(lambda i, r: BUSY if busy and touser(r.body) == self.recipients[1] else OK)
        for message, args, failing in [("notice A", (), False), ("notice A", ("--fresh",), False),
                                       ("notice A", ("--fresh",), False),
                                       ("notice B", (), True), ("notice B", ("--fresh",), False)]:
            self.write_message(message)
            busy[:] = [True] if failing else []
            result = self.run_checked(*args)
            self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        journals = self.journals()
        self.assertEqual(len(journals), 5)
        # Sequence order: A1, A2, A3 (the newest of A), B1 (one failure that may pass: unfinished),
        # B2 (the newest of B). All but A2 last written 40 days ago; A2 10 days ago.
        day = 24 * 3600
        for path, days in zip(journals, [40, 10, 40, 40, 40]):
            then = time.time() - days * day
            os.utime(path, (then, then))

        self.write_message("notice A")
        unset = self.run_checked("--resume")  # nobody left in A3: nothing sent, nothing removed
        self.assertEqual(unset.status, 66, unset)
        self.assertEqual(self.journals(), journals)

        result = self.run_checked("--resume", NOTIFIER_JOURNAL_KEEP_DAYS="30")
        self.assertEqual(result.status, 66, result)
        self.assertEqual(self.journals(), journals[1:], "only A1 goes")
        self.assertEqual(result.stderr.decode().splitlines()[0],
                         f"notifier: removed journal {journals[0]}: nobody is left in it for any "
                         f"command and it was last written 40 days ago "
                         f"(NOTIFIER_JOURNAL_KEEP_DAYS=30)")
        # With a shorter keeping A2 goes too; A3 and B2, past it as well, stay as their notice's
        # newest, and B1 while the retry it names has somebody to send to.
        result = self.run_checked("--resume", NOTIFIER_JOURNAL_KEEP_DAYS="1")
        self.assertEqual(self.journals(), journals[2:], result)

    def test_a_full_disk_stops_the_starts_rather_than_send_unrecorded(self):
        reason = harness.private_mount_unavailable()
        if reason:
            self.skipTest(f"no small file system of its own here: {reason}")
        self.listing(300)
        wechat = self.wechat()
        copy = os.path.join(self.dir, "journal-copy")
        os.mkdir(copy)
        # A file system of 16 KiB for the journal, in a mount namespace of the run's own; the
        # journal is copied out before the namespace goes.
        script = ('mount -t tmpfs -o size=16k,mode=0755 tmpfs "$0" && "$1"; status=$?; '
                  'cp "$0"/*.jsonl "$2"/; exit $status')
        metrics = os.path.join(self.dir, "notifier.prom")
        completed = subprocess.run(
            ["unshare", "--mount", "sh", "-c", script, self.journal_dir, harness.NOTIFIER_BIN,
             copy], env=self.env(NOTIFIER_CONCURRENCY="4", NOTIFIER_METRICS_FILE=metrics),
            capture_output=True, timeout=120)
        self.assertEqual(completed.returncode, 74, completed)
        with open(metrics) as f:
            self.assertIn("\nnotifier_exit_status 74\n", f.read())
        self.assertIn(b"No space left on device; no send starts after this one",
                      completed.stderr)
        [journal] = [os.path.join(copy, f) for f in os.listdir(copy)]
        with open(journal, encoding="utf-8") as f:
            started = {json.loads(line)["recipient"] for line in f
                       if line.endswith("\n") and '"record":"started"' in line}
        posted = [self.recipients.index(r) + 1 for r in delivered(wechat)]
        self.assertLess(len(posted), 300)
        self.assertTrue(set(posted) <= started, "every post was recorded as started first")


class MetricsTest(JournalTestCase):
    def test_the_metrics_file_holds_the_run_and_is_replaced_whole(self):
        self.listing(4)
        self.wechat(answers=[(200, {"errcode": 45015, "errmsg": "out of time"})])
        metrics = os.path.join(self.dir, "metrics", "notifier.prom")
        os.mkdir(os.path.dirname(metrics))
        result = self.run_checked(NOTIFIER_METRICS_FILE=metrics, NOTIFIER_JOURNAL_DIR=None)
        self.assertEqual(result.status, 0, result)
        with open(metrics) as f:
            text = f.read()
        samples = dict(line.rsplit(" ", 1) for line in text.splitlines()
                       if not line.startswith("#"))
        self.assertEqual(samples["notifier_recipients"], "4")
        self.assertEqual(samples["notifier_delivered"], "3")
        self.assertEqual(samples['notifier_failed{cause="errcode 45015 (not written within 48 '
                                 'hours)"}'], "1")
        self.assertEqual(samples["notifier_status_check_code"], "200")
        self.assertEqual((samples["notifier_unknown"], samples["notifier_stopped"]), ("0", "0"))
        self.assertLess(float(samples["notifier_run_start_time_seconds"]),
                        float(samples["notifier_run_end_time_seconds"]))
        for name in ("start_time", "end_time", "duration"):
            self.assertIn(f"# TYPE notifier_run_{name}_seconds gauge", text)
        inode = os.stat(metrics).st_ino
        # The next run's figures replace the file by a rename: a reader never sees half of one.
        self.operator.respond = lambda index, raw: answer(503)
        self.run_checked(NOTIFIER_METRICS_FILE=metrics, NOTIFIER_JOURNAL_DIR=None)
        self.assertNotEqual(os.stat(metrics).st_ino, inode)
        self.assertEqual(os.listdir(os.path.dirname(metrics)), ["notifier.prom"])
        with open(metrics) as f:
            self.assertIn("notifier_status_check_code 503\n", f.read())

    def test_a_metrics_file_that_cannot_be_written_is_one_line_at_the_end_and_sends_all(self):
        self.listing(3)
        wechat = self.wechat()
        # A directory that is not there (an exporter not installed yet), and one in which no file
        # can be made, whoever runs.
        for metrics in (os.path.join(self.dir, "node-exporter", "notifier.prom"),
                        "/proc/notifier.prom"):
            # A side matter under strict exit too: the broadcast went out whole.
            for strict, status in (("0", 0), ("1", 0)):
                with self.subTest(metrics=metrics, strict=strict):
                    posts = len(wechat.posts())
                    result = self.run_checked(NOTIFIER_METRICS_FILE=metrics,
                                              NOTIFIER_JOURNAL_DIR=None,
                                              NOTIFIER_STRICT_EXIT=strict)
                    self.assertEqual((result.status, result.stdout), (status, b"200\n"), result)
                    self.assertEqual(len(wechat.posts()) - posts, 3, "every recipient sent to")
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, result)
                    self.assertTrue(lines[0].startswith(f"notifier: cannot write metrics file "
                                                        f"{metrics}: "), result)


if __name__ == "__main__":
    unittest.main()
