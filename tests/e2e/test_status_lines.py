"""What standard error says of the status check, end to end, beside the unchanged lines of
standard output: a check that stopped the broadcast (an answer other than 200, or none) is a line
at err priority under systemd, so that journalctl -p warning shows a broadcast that did not go out;
and a check that followed redirects names where its answer came from, never the identifier."""

import os
import subprocess
import unittest

import harness
from journal_case import JournalTestCase
from standins.operator_server import OperatorServer, answer

DOWN = b"server is down or conf is incorrect!\n"


class StatusLinesTest(JournalTestCase):
    def serve(self, respond):
        server = OperatorServer(respond)
        self.addCleanup(server.stop)
        return server

    def run_to_file(self, authority, journal_stream):
        """A run against the operator server at `authority`, standard error on a file that is
        systemd's journal stream or not."""
        path = os.path.join(self.dir, "stderr")
        with open(path, "wb") as err:
            env = self.env(NOTIFIER_STATUS_HOST=authority, NOTIFIER_JOURNAL_DIR=None)
            if journal_stream:
                status = os.fstat(err.fileno())
                env["JOURNAL_STREAM"] = f"{status.st_dev}:{status.st_ino}"
            completed = subprocess.run([harness.NOTIFIER_BIN], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=err, timeout=120)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("oid=", text)
        for secret in (harness.TEST_KEY, self.token, *self.recipients):
            self.assertNotIn(secret, text)
        return completed.returncode, completed.stdout, text

    def test_each_outcome_of_the_check_on_standard_error_with_its_priority(self):
        self.listing(2)
        wechat = self.wechat()
        up = self.serve(lambda index, raw: answer(200, reason="OK"))
        maintenance = self.serve(lambda index, raw: answer(503))
        refusing = self.serve(lambda index, raw: answer(404))
        # A load balancer that sends the check elsewhere, the identifier along in the query.
        to_up = self.serve(lambda index, raw: answer(
            302, [f"Location: http://{up.authority}/status/page?oid=moved"]))
        to_maintenance = self.serve(lambda index, raw: answer(
            301, [f"Location: http://{maintenance.authority}/down.html"]))
        nobody = f"127.0.0.1:{harness.free_port()}"
        cases = [
            (refusing.authority, b"404\n" + DOWN, 3,
             "the status check answered 404, not 200; nothing was sent"),
            # Followed to the page that answers 503: its code, and where it came from.
            (to_maintenance.authority, b"503\n" + DOWN, 3,
             f"the status check answered 503 after 1 redirect, from "
             f"http://{maintenance.authority}/down.html, not 200; nothing was sent"),
            (to_up.authority, b"200\n", 5,
             f"the status check answered 200 after 1 redirect, from http://{up.authority}"
             "/status/page"),
            (nobody, DOWN, 3, f"status check of {nobody}: "),
        ]
        for authority, stdout, priority, line in cases:
            with self.subTest(line):
                for journal_stream in (False, True):
                    posts = len(wechat.posts())
                    status, out, err = self.run_to_file(authority, journal_stream)
                    # Standard output and the exit status are as they always were.
                    self.assertEqual((status, out), (0, stdout), err)
                    prefix = f"<{priority}>" if journal_stream else ""
                    [first, *_] = err.splitlines()
                    self.assertTrue(first.startswith(f"{prefix}notifier: {line}"), err)
                    sent = len(wechat.posts()) - posts
                    self.assertEqual(sent, 2 if stdout == b"200\n" else 0)


if __name__ == "__main__":
    unittest.main()
