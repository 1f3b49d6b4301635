"""What another user of the machine can see of a run, or plant for one, end to end: no core file
and no process left dumpable holds the key, the token or an OpenID; the key given on the command
line leaves the process list at once; and a journal directory others may write is refused, while
a link or a stranger's file planted in one that is fit is neither followed nor read.

The tests run as root; "another user" is nobody (uid 65534), by chown, or by running the program
as nobody where what it shows depends on who runs it."""

import os
import resource
import shutil
import signal
import subprocess
import time
import unittest
from collections import Counter

import harness
from harness import TEST_KEY
from journal_case import TOKEN, JournalTestCase, delivered
from standins.silent import SilentServer

NOBODY = 65534
# A key of the right length that deciphers every identifier to noise.
WRONG_KEY = "wrong-key-of-the-same-32-bytes!!"


def unlimited_core():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def stopped(process):
    process.kill()
    process.communicate()


def wait_until(predicate, seconds=30):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()


class ProcessMemoryTest(JournalTestCase):
    """A run's memory, as other processes and the kernel's core dumps would show it."""

    def start_in(self, cwd, *args, preexec_fn=None, user=None, **overrides):
        process = subprocess.Popen([harness.NOTIFIER_BIN, *args], env=self.env(**overrides),
                                   cwd=cwd, preexec_fn=preexec_fn, user=user, group=user,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(stopped, process)
        return process

    def scratch(self, name):
        path = os.path.join(self.dir, name)
        os.mkdir(path)
        return path

    def test_a_run_killed_by_sigquit_leaves_no_core_whatever_the_core_limit(self):
        # The same kill of a process that did nothing to prevent it leaves a core here: without
        # that, no core below would prove nothing.
        control_dir = self.scratch("control")
        control = subprocess.Popen(["sleep", "60"], cwd=control_dir, preexec_fn=unlimited_core)
        time.sleep(0.2)
        control.send_signal(signal.SIGQUIT)
        control.wait(timeout=30)
        if not any(name.startswith("core") for name in os.listdir(control_dir)):
            self.skipTest("this machine writes no core file into the working directory "
                          f"(core_pattern {open('/proc/sys/kernel/core_pattern').read()!r})")

        self.listing(3)
        # WeChat holds the first post's answer: the key, the token and every OpenID are in the
        # run's memory when it is killed.
        wechat = self.wechat(latency=20)
        run_dir = self.scratch("run")
        process = self.start_in(run_dir, preexec_fn=unlimited_core, NOTIFIER_JOURNAL_DIR=None)
        self.wait_for_posts(wechat, 1)
        with open(f"/proc/{process.pid}/limits", encoding="ascii") as f:
            core_limit = next(line for line in f if line.startswith("Max core file size"))
        self.assertEqual(core_limit.split()[4:6], ["0", "0"], core_limit)
        process.send_signal(signal.SIGQUIT)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, -signal.SIGQUIT)
        self.assertEqual(os.listdir(run_dir), [], "no core file")

    def test_a_run_is_not_dumpable_so_no_process_of_its_user_may_read_its_memory(self):
        # /proc/PID of a process that is not dumpable belongs to root, whoever runs it; a plain
        # process of nobody's shows nobody.
        for path in (self.dir, self.message_file):
            os.chmod(path, 0o755)
        silent = SilentServer()
        self.addCleanup(silent.stop)
        self.wechat()
        self.listing(2)
        os.chmod(self.config_file, 0o644)
        control = subprocess.Popen(["sleep", "60"], user=NOBODY, group=NOBODY)
        self.addCleanup(stopped, control)
        self.assertEqual(os.stat(f"/proc/{control.pid}/status").st_uid, NOBODY)

        try:
            process = self.start_in(self.dir, user=NOBODY, NOTIFIER_JOURNAL_DIR=None,
                                    NOTIFIER_STATUS_HOST=f"127.0.0.1:{silent.port}")
        except PermissionError:
            self.skipTest(f"nobody may not run {harness.NOTIFIER_BIN} (a folder on its path is "
                          "closed to other users)")
        # Waiting on the status check: the list is deciphered by then.
        self.assertTrue(wait_until(lambda: silent.accepted > 0), "the run did not get going")
        self.assertEqual(os.stat(f"/proc/{process.pid}/status").st_uid, 0)
        process.terminate()
        process.communicate(timeout=30)

    def test_the_key_given_on_the_command_line_leaves_the_process_list_and_still_deciphers(self):
        self.listing(3)
        wechat = self.wechat(latency=0.5)
        process = self.start_in(self.dir, "ignored", TEST_KEY, NOTIFIER_IDENTIFIER_KEY=WRONG_KEY,
                                NOTIFIER_JOURNAL_DIR=None)
        self.wait_for_posts(wechat, 1)
        with open(f"/proc/{process.pid}/cmdline", "rb") as f:
            cmdline = f.read()
        out, err = process.communicate(timeout=60)
        self.assertNotIn(TEST_KEY.encode(), cmdline)
        self.assertEqual(cmdline.rstrip(b"\0").split(b"\0")[:2],
                         [os.fsencode(harness.NOTIFIER_BIN), b"ignored"])
        self.assertEqual((process.returncode, out), (0, b"200\n"), err)
        # The key the command line gave, not the variable's, deciphered the list.
        self.assertEqual(delivered(wechat), self.recipients)
        for secret in (TEST_KEY, TOKEN, *self.recipients):
            self.assertNotIn(secret.encode(), out + err)


class JournalDirectoryOfOthersTest(JournalTestCase):
    """A journal directory that others may write, and what another user may plant in one."""

    def fresh_directory(self, name, mode, owner=0):
        path = os.path.join(self.dir, name)
        os.mkdir(path)
        os.chmod(path, mode)
        os.chown(path, owner, owner)
        return path

    def test_a_directory_others_may_write_is_refused_unless_sticky_and_owned_by_root(self):
        self.listing(2)
        wechat = self.wechat()
        cases = [
            (0o777, 0, "users other than its owner and root may write it (mode 0777, owner uid 0)"),
            (0o775, 0, "users other than its owner and root may write it (mode 0775, owner uid 0)"),
            (0o1777, NOBODY, "sticky, but its owner may replace whatever others put in it "
                             "(mode 1777, owner uid 65534)"),
            (0o1777, 0, None),
            (0o755, NOBODY, None),
        ]
        for mode, owner, refusal in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                directory = self.fresh_directory(f"journal-{mode:o}-{owner}", mode, owner)
                posts = len(wechat.posts())
                result = self.run_checked(NOTIFIER_JOURNAL_DIR=directory)
                sent = len(wechat.posts()) - posts
                check = self.run_checked("--check", NOTIFIER_JOURNAL_DIR=directory)
                if refusal is None:
                    self.assertEqual((result.status, result.stdout, sent), (0, b"200\n", 2),
                                     result)
                    self.assertIn(b"\njournal: ok: ", check.stdout)
                    continue
                line = (f"NOTIFIER_JOURNAL_DIR must be a directory no other user may write: "
                        f"{directory}: {refusal}; ")
                self.assertEqual((result.status, result.stdout), (2, b""), result)
                self.assertTrue(result.stderr.startswith(b"notifier: " + line.encode()), result)
                self.assertEqual(result.stderr.count(b"\n"), 1, result)
                # The check names it on the journal's line, and goes through every other line.
                self.assertEqual(check.status, 1, check)
                self.assertIn(b"\njournal: FAILED: " + line.encode(), check.stdout)
                self.assertEqual(check.stdout.count(b"\n"), 10, check)
                self.assertEqual(os.listdir(directory), [], "nothing made in it")
                self.assertEqual(sent, 0, "nothing sent")

    def test_a_lock_file_planted_as_a_link_is_refused_and_its_target_never_made(self):
        self.listing(2)
        wechat = self.wechat()
        root_only = self.fresh_directory("root-only", 0o755)
        # The directory's owner, who may write it, plants the link; or anybody in a directory
        # like /tmp, where the kernel itself may refuse to follow a stranger's link
        # (fs.protected_symlinks), with its own words.
        cases = [("owned by nobody", 0o755, NOBODY, "a symbolic link, which is not followed"),
                 ("sticky, everybody's", 0o1777, 0, None)]
        for what, mode, owner, reason in cases:
            with self.subTest(what):
                directory = self.fresh_directory(what.replace(" ", "-"), mode, owner)
                target = os.path.join(root_only, f"made-by-root-{mode:o}")
                lock = os.path.join(directory, "notifier.lock")
                os.symlink(target, lock)
                os.lchown(lock, NOBODY, NOBODY)

                posts = len(wechat.posts())
                result = self.run_checked(NOTIFIER_JOURNAL_DIR=directory)
                self.assertEqual(len(wechat.posts()), posts, "nothing sent")
                check = self.run_checked("--check", NOTIFIER_JOURNAL_DIR=directory)
                self.assertFalse(os.path.lexists(target), "the link's target was made")
                self.assertEqual((result.status, result.stdout), (2, b""), result)
                why = f"cannot lock {lock}: "
                self.assertTrue(result.stderr.startswith(f"notifier: {why}".encode()), result)
                self.assertTrue(result.stderr.endswith(b"; nothing was sent\n"), result)
                self.assertEqual(check.status, 1, check)
                self.assertIn(f"\njournal: FAILED: {why}".encode(), check.stdout)
                if reason is not None:
                    self.assertIn(f"{why}{reason}; nothing".encode(), result.stderr)
        self.assertEqual(self.operator.requests, [], "no status request")

    def test_a_journal_planted_as_a_link_or_by_a_stranger_is_passed_over_and_left_alone(self):
        self.listing(6)
        wechat = self.wechat(latency=0.05)
        directory = self.fresh_directory("shared", 0o1777)
        process = self.start(NOTIFIER_JOURNAL_DIR=directory)
        self.wait_for_posts(wechat, 2)
        self.stop(process, signal.SIGKILL)
        [killed] = [os.path.join(directory, name) for name in os.listdir(directory)
                    if name.endswith(".jsonl")]
        posts_at_kill = len(delivered(wechat))
        # A copy of the killed run's journal elsewhere, named newest through a link: were it
        # followed, the resume would append to the copy and the real journal would stay
        # unfinished.
        elsewhere = os.path.join(self.dir, "elsewhere.jsonl")
        shutil.copyfile(killed, elsewhere)
        os.symlink(elsewhere, os.path.join(directory,
                                           "notifier-00000099-20991231T000000.000Z.jsonl"))
        # Junk under a newer number still, a regular file of another user's: were it read, every
        # run would refuse it as damaged (exit 65).
        junk = os.path.join(directory, "notifier-99999999-20991231T000000.000Z.jsonl")
        with open(junk, "w", encoding="ascii") as f:
            f.write("not a journal\n")
        os.chown(junk, NOBODY, NOBODY)
        with open(elsewhere, "rb") as f:
            copied = f.read()

        result = self.run_checked("--resume", NOTIFIER_JOURNAL_DIR=directory)
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertGreater(len(delivered(wechat)), posts_at_kill, "the rest were sent")
        self.assertEqual(Counter(delivered(wechat)).most_common(1)[0][1], 1, "nobody twice")
        with open(elsewhere, "rb") as f:
            self.assertEqual(f.read(), copied, "the file behind the link was written")
        with open(junk, encoding="ascii") as f:
            self.assertEqual(f.read(), "not a journal\n")
        records = [r["record"] for r in self.records(killed)]
        self.assertEqual((records.count("run"), records[-1]), (2, "end"),
                         "the resume continued the real journal")


if __name__ == "__main__":
    unittest.main()
