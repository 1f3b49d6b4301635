"""What standard error carries and how much, end to end: under systemd (JOURNAL_STREAM naming the
stream standard error is), each line starts with its syslog priority and nowhere else does; an
outage that fails every recipient alike prints a bounded number of lines, then the summary and the
advice, while the journal holds every recipient."""

import os
import re
import subprocess
import unittest

import harness
from journal_case import JournalTestCase, touser

BUSY = (200, {"errcode": -1, "errmsg": "system busy"})
OK = (200, {"errcode": 0, "errmsg": "ok"})


class PriorityTest(JournalTestCase):
    def run_to_file(self, *args, journal_stream=None, **overrides):
        """Runs the binary with standard error on a file; `journal_stream` is a function of that
        file's status giving JOURNAL_STREAM, or None to leave it unset."""
        path = os.path.join(self.dir, "stderr")
        with open(path, "wb") as err:
            env = self.env(**overrides)
            if journal_stream is not None:
                env["JOURNAL_STREAM"] = journal_stream(os.fstat(err.fileno()))
            completed = subprocess.run([harness.NOTIFIER_BIN, *args], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=err, timeout=120)
        with open(path, "rb") as f:
            text = f.read().decode()
        for secret in (harness.TEST_KEY, self.token, *self.recipients):
            self.assertNotIn(secret, text)
        # A journal's name holds its start time: runs that differ in nothing else compare equal.
        text = re.sub(r"notifier-\d+-\S+?\.jsonl", "<journal>.jsonl", text)
        return completed.returncode, text.splitlines()

    def runs(self, journal_stream):
        """A refused run, a run with a recipient's failure, and a resume with nobody left: lines of
        each priority. Returns each run's (status, lines)."""
        journal_dir = os.path.join(self.dir, "journal")
        for name in os.listdir(journal_dir):
            os.remove(os.path.join(journal_dir, name))
        return [
            self.run_to_file(journal_stream=journal_stream, NOTIFIER_CONCURRENCY="x"),
            self.run_to_file(journal_stream=journal_stream),
            self.run_to_file("--resume", journal_stream=journal_stream),
        ]

    def test_each_line_bears_its_priority_only_where_standard_error_is_the_journal(self):
        self.listing(3)
        self.scripted(lambda i, r: BUSY if touser(r.body) == self.recipients[1] else OK)
        without = self.runs(None)
        self.assertEqual([status for status, _ in without], [2, 0, 66], without)
        self.assertFalse([line for _, lines in without for line in lines if line[0] == "<"])
        priorities = [
            ["3"],            # a setting refused: the run cannot go on
            ["4", "6", "5"],  # the recipient's failure, the summary, what to run next
            ["5"],            # nobody left for --resume: where a resume timer ends up
        ]
        self.assertEqual([len(lines) for _, lines in without], [len(p) for p in priorities],
                         without)
        self.assertIn("recipient 2: not delivered", without[1][1][0])
        self.assertIn("left: notifier --retry-failed sends to 1", without[1][1][2])

        under_systemd = self.runs(lambda st: f"{st.st_dev}:{st.st_ino}")
        self.assertEqual(under_systemd, [
            (status, [f"<{p}>{line}" for p, line in zip(wanted, lines)])
            for (status, lines), wanted in zip(without, priorities)])

        # Another file's numbers (a child handed the variable with another standard error), or a
        # value of another shape: the lines stay as they are.
        others = {"another inode": lambda st: f"{st.st_dev}:{st.st_ino + 1}",
                  "the inode alone": lambda st: f"{st.st_ino}", "empty": lambda st: ""}
        for name, other in others.items():
            with self.subTest(name):
                self.assertEqual(self.runs(other), without)


class OutageTest(JournalTestCase):
    def test_an_outage_prints_bounded_lines_then_the_summary_and_advice(self):
        self.listing(500)
        self.wechat_url = f"https://127.0.0.1:{harness.free_port()}"  # nothing listens there
        result = self.run_checked(NOTIFIER_CONCURRENCY="8")
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 20 + 3, lines)
        for line in lines[:20]:
            self.assertRegex(line, r"^notifier: recipient \d+: not delivered: WeChat .*")
        self.assertEqual(lines[20:], [
            "notifier: 480 more recipients: not delivered: WeChat unreachable",
            "notifier: 500 of 500 deliveries failed: 500 WeChat unreachable",
            "notifier: left: notifier --retry-failed sends to 500 whose failure may pass",
        ])
        [journal] = self.journals()
        failed = [r["recipient"] for r in self.records(journal) if r["record"] == "failed"]
        self.assertEqual(sorted(failed), list(range(1, 501)), "every recipient journaled")

    def test_a_run_stopped_by_an_outage_says_to_wait_for_wechat_not_the_quota(self):
        self.listing(300)
        self.wechat_url = f"https://127.0.0.1:{harness.free_port()}"
        result = self.run_checked(NOTIFIER_RESPECT_LIMITS="1")
        self.assertEqual((result.stdout, result.status), (b"200\n", 69), result)
        self.assertEqual(result.stderr.decode().splitlines()[-1],
                         "notifier: 290 of 300 not sent: WeChat unreachable, and no later post "
                         "could pass; 0 delivered, 10 failed; once WeChat can be reached: "
                         "notifier --resume sends to 290 not started; notifier --retry-failed to "
                         "10 whose failure may pass")


if __name__ == "__main__":
    unittest.main()
