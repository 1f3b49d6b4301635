"""Smaller things an operator meets, end to end: every malformed setting named in one pass, a
WeChat API address written with a trailing slash, a notice cut inside a character said at run
time, failure lines bounded in all when WeChat gives each post an errcode of its own, and a resume
that finds the directory held waiting for it (NOTIFIER_LOCK_WAIT) instead of losing the day."""

import fcntl
import os
import unittest

from journal_case import JournalTestCase


class OperatorLinesTest(JournalTestCase):
    def test_every_malformed_setting_in_one_line_for_the_run_and_the_check(self):
        self.listing(2)
        wechat = self.wechat()
        faulty = {"NOTIFIER_APP_ID": None, "NOTIFIER_CONCURRENCY": "0",
                  "NOTIFIER_RESPECT_LIMITS": "yes"}
        line = ("NOTIFIER_APP_ID is not set; NOTIFIER_CONCURRENCY must be a whole number from 1 "
                "to 256; NOTIFIER_RESPECT_LIMITS must be 1, 0 or unset")
        result = self.run_checked(**faulty)
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (2, b"", f"notifier: {line}\n".encode()))
        check = self.run_checked("--check", **faulty)
        self.assertEqual((check.status, check.stdout), (2, f"settings: FAILED: {line}\n".encode()))
        self.assertEqual(wechat.requests, [])

    def test_a_wechat_address_with_a_trailing_slash_is_the_same_server(self):
        self.listing(2)
        wechat = self.wechat()
        result = self.run_checked(NOTIFIER_WECHAT_API=wechat.url + "/")
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"200\n", b""))
        self.assertEqual([p.path for p in wechat.posts()][0].split("?")[0],
                         "/cgi-bin/message/custom/send")

    def test_a_notice_cut_inside_a_character_is_said_before_anything_is_sent(self):
        self.listing(1)
        self.wechat()
        # 499 bytes of ASCII, then a three-byte character: the read of 500 bytes cuts it.
        cases = [("a" * 499 + "\u4e2d", "notifier: the message is cut at 500 bytes inside a "
                  "character: its last bytes arrive as U+FFFD; end the message file's first 500 "
                  "bytes on a whole character\n"),
                 ("a" * 497 + "\u4e2d", ""), ("\u4e2d" * 100, "")]
        for text, stderr in cases:
            with self.subTest(stderr=stderr):
                self.write_message(text)
                result = self.run_checked(NOTIFIER_JOURNAL_DIR=None)
                self.assertEqual((result.status, result.stdout, result.stderr.decode()),
                                 (0, b"200\n", stderr))

    def test_failure_lines_are_bounded_in_all_when_each_post_fails_its_own_way(self):
        self.listing(150)
        self.scripted(lambda i, r: (200, {"errcode": 100000 + i, "errmsg": f"request {i}"}))
        result = self.run_checked(NOTIFIER_JOURNAL_DIR=None)
        lines = result.stderr.decode().splitlines()
        self.assertEqual((result.status, result.stdout), (0, b"200\n"))
        own = [line for line in lines if line.startswith("notifier: recipient ")]
        more = [line for line in lines if " more recipient" in line]
        self.assertEqual((len(own), len(more)), (100, 21), lines)
        self.assertEqual(more[-1], "notifier: 30 more recipients: not delivered, for 30 other "
                                   "causes")
        self.assertTrue(lines[-1].startswith("notifier: 150 of 150 deliveries failed: "), lines)
        self.assertEqual(len(lines), 100 + 21 + 1)

    def test_a_resume_that_finds_the_directory_held_waits_for_it_within_the_bound(self):
        self.listing(3)
        wechat = self.wechat()
        self.assertEqual(self.run_checked().stdout, b"200\n")
        lock = open(os.path.join(self.journal_dir, "notifier.lock"), "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # Held throughout: the bound passes, and the run gives up as before.
        result = self.run_checked("--resume", NOTIFIER_LOCK_WAIT="1")
        waiting = (f"notifier: journal directory {self.journal_dir} is in use by another run; "
                   "waiting for it, {} s at most (NOTIFIER_LOCK_WAIT)\n")
        self.assertEqual((result.status, result.stdout), (75, b""), result)
        self.assertEqual(result.stderr.decode(),
                         waiting.format(1) + f"notifier: journal directory {self.journal_dir} "
                         "is in use by another run; nothing was sent\n")
        # Let go once the resume says it waits: it takes the directory and goes on.
        process = self.start("--resume", NOTIFIER_LOCK_WAIT="600")
        self.assertEqual(process.stderr.readline().decode(), waiting.format(600))
        fcntl.flock(lock, fcntl.LOCK_UN)
        out, err = process.communicate(timeout=120)
        self.assertEqual((process.returncode, out), (66, b""), err)
        self.assertIn(b"nobody is left to send to", err)
        self.assertEqual(len(wechat.posts()), 3, "nobody twice")


if __name__ == "__main__":
    unittest.main()
