"""A broadcast stranded by an edit: a list larger than the day's quota stops at it, the operator
adds a follower, and the journal of the broadcast under way no longer matches the list. The
resume, the check and a plain run each name that journal, how many never got the notice and what
finishes it, at warning priority under systemd; putting the list back and resuming finishes it."""

import json
import os
import subprocess
from collections import Counter
import unittest

import harness
from journal_case import JournalTestCase, recipients

OK = (200, {"errcode": 0, "errmsg": "ok"})
QUOTA_USED = (200, {"errcode": 45009, "errmsg": "reach max api daily quota limit"})


class EditedListTest(JournalTestCase):
    def run_under_systemd(self, *args, **overrides):
        """A run with standard error as systemd's journal stream would be: each diagnostic
        carries its priority."""
        path = os.path.join(self.dir, "stderr")
        with open(path, "wb") as err:
            status = os.fstat(err.fileno())
            env = self.env(NOTIFIER_RESPECT_LIMITS="1", **overrides)
            env["JOURNAL_STREAM"] = f"{status.st_dev}:{status.st_ino}"
            completed = subprocess.run([harness.NOTIFIER_BIN, *args], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=err, timeout=120)
        with open(path, encoding="utf-8") as f:
            return completed.returncode, completed.stdout, f.read().splitlines()

    def test_the_resume_the_check_and_a_plain_run_name_the_stranded_journal(self):
        self.listing(5)
        quota = {"used": True}
        wechat = self.scripted(lambda i, r: QUOTA_USED if i >= 2 and quota["used"] else OK)
        status, out, _ = self.run_under_systemd()
        self.assertEqual((status, out), (69, b"200\n"))
        [stranded] = self.journals()
        original = self.recipients
        # One follower more, enciphered into the list: another list, so another notice.
        self.listing(6)
        quota["used"] = False
        posts = len(wechat.posts())

        wanted = (f"<4>notifier: journal {stranded} was made for another message, list or app "
                  r"id \(its first run started \S+Z, 5 recipients\) and is unfinished: 3 of 5 "
                  "never got their notice; to finish it, put back the message file and "
                  "configuration it was made for, then: notifier --resume sends to 3 not started")
        status, out, lines = self.run_under_systemd("--resume")
        self.assertEqual((status, out, len(wechat.posts())), (66, b"", posts), lines)
        self.assertRegex(lines[0], "^" + wanted + "$")
        self.assertTrue(lines[1].startswith("<5>notifier: no journal in "), lines)

        check = self.run_checked("--check")
        journal_line = check.stdout.decode().splitlines()[8]
        self.assertRegex(journal_line, "^journal: ok: .*; none yet for this message and list; a "
                                       "run starts one; WARNING: " + wanted[len("<4>notifier: "):])

        # The plain run says so before it sends to the new list, in a journal of its own.
        status, out, lines = self.run_under_systemd()
        self.assertEqual((status, out), (0, b"200\n"), lines)
        self.assertRegex(lines[0], "^" + wanted + "$")
        self.assertEqual(len(self.journals()), 2)

        # What the line says finishes it: the list it was made for, then --resume.
        self.recipients = original
        self.write_config([harness.encipher(r) for r in original])
        status, out, lines = self.run_under_systemd("--resume")
        self.assertEqual((status, out), (0, b"200\n"), lines)
        self.assertEqual([line for line in lines if "unfinished" in line], [])
        # Everybody of the old list twice (its broadcast and the new one's), the new follower once.
        # (The check's request to WeChat's quota interface is no post to a recipient.)
        taken = Counter(json.loads(p.body)["touser"] for p in wechat.posts()
                        if p.note == "taken" and b"touser" in p.body)
        self.assertEqual({r: taken[r] for r in recipients(6)},
                         {**{r: 2 for r in recipients(5)}, recipients(6)[-1]: 1})

    def test_a_finished_or_never_started_journal_of_another_notice_is_not_named(self):
        self.listing(3)
        self.wechat()
        result = self.run_checked()
        self.assertEqual((result.status, result.stdout), (0, b"200\n"), result)
        self.listing(4)
        result = self.run_checked("--resume")
        self.assertEqual(result.status, 66, result)
        self.assertNotIn(b"unfinished", result.stderr)


if __name__ == "__main__":
    unittest.main()
