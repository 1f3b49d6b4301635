"""What another user of the machine can see of a run, or plant for one, end to end: no core file
and no process left dumpable holds the key, the token or an OpenID; the key given on the command
line leaves the process list at once; a journal directory others may write, sticky or not, or
of another owner than the user who runs is refused, and nothing run by hand as root (the check, a
broadcast) leaves a file the service's user cannot open; a link or a stranger's file in a
directory that is fit is neither followed nor read.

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

    def readable_by_all(self):
        """The run's inputs and the scratch directory open to nobody, who runs some of these, and
        the settings that name a copy of the authority's certificate there."""
        for path in (self.dir, self.message_file, self.config_file):
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
        authority = shutil.copy(self.ca.cert_file, os.path.join(self.dir, "authority.pem"))
        os.chmod(authority, 0o644)
        return {"SSL_CERT_FILE": authority}

    def run_as(self, user, *args, **overrides):
        try:
            completed = subprocess.run([harness.NOTIFIER_BIN, *args], env=self.env(**overrides),
                                       user=user, group=user, extra_groups=[],
                                       capture_output=True, timeout=120,
                                       stdin=subprocess.DEVNULL)
        except PermissionError:
            self.skipTest(f"nobody may not run {harness.NOTIFIER_BIN} (a folder on its path is "
                          "closed to other users)")
        return completed

    def test_a_directory_others_may_write_or_of_another_owner_is_refused_sticky_or_not(self):
        self.listing(2)
        wechat = self.wechat()
        others = "users other than its owner may write it (mode {mode:04o}, owner uid 0 (root)), "
        owner = ("it belongs to uid 65534 (nobody), and this runs as uid 0 (root), whose files "
                 "there its owner's runs could not open; run as its owner, with the same settings "
                 "and arguments: setpriv --reuid=65534 --regid=65534 --clear-groups notifier")
        cases = [
            (0o777, 0, others), (0o775, 0, others), (0o1777, 0, others),
            (0o1777, NOBODY, "users other than its owner may write it (mode 1777, owner uid "
                             "65534 (nobody))"),
            (0o755, NOBODY, owner), (0o700, NOBODY, owner),
            (0o755, 0, None), (0o1755, 0, None),
        ]
        for mode, owner_uid, refusal in cases:
            with self.subTest(mode=oct(mode), owner=owner_uid):
                directory = self.fresh_directory(f"journal-{mode:o}-{owner_uid}", mode, owner_uid)
                posts = len(wechat.posts())
                result = self.run_checked(NOTIFIER_JOURNAL_DIR=directory)
                sent = len(wechat.posts()) - posts
                check = self.run_checked("--check", NOTIFIER_JOURNAL_DIR=directory)
                if refusal is None:
                    self.assertEqual((result.status, result.stdout, sent), (0, b"200\n", 2),
                                     result)
                    self.assertIn(b"\njournal: ok: ", check.stdout)
                    continue
                refusal = refusal.format(mode=mode)
                line = (f"NOTIFIER_JOURNAL_DIR must be a directory of the user the run runs as "
                        f"that no other user may write: {directory}: {refusal}")
                self.assertEqual((result.status, result.stdout), (2, b""), result)
                self.assertTrue(result.stderr.startswith(b"notifier: " + line.encode()), result)
                self.assertEqual(result.stderr.count(b"\n"), 1, result)
                # The check names it on the journal's line, and goes through every other line.
                self.assertEqual(check.status, 1, check)
                self.assertIn(b"\njournal: FAILED: " + line.encode(), check.stdout)
                self.assertEqual(check.stdout.count(b"\n"), 10, check)
                self.assertEqual(os.listdir(directory), [], "nothing made in it")
                self.assertEqual(sent, 0, "nothing sent")

    def test_root_by_hand_leaves_nothing_and_the_command_it_names_runs_as_the_owner(self):
        """The service's state directory, as its dynamic user owns it, and an operator who runs
        the check and then a broadcast as root with the service's settings."""
        self.listing(2)
        shared = self.readable_by_all()
        wechat = self.wechat()
        service = self.fresh_directory("state", 0o700, NOBODY)
        metrics = self.fresh_directory("metrics", 0o755, NOBODY)
        settings = {**shared, "NOTIFIER_JOURNAL_DIR": service,
                    "NOTIFIER_METRICS_FILE": os.path.join(metrics, "notifier.prom")}

        check = self.run_checked("--check", **settings)
        self.assertEqual(os.listdir(metrics), [], "the check wrote the metrics directory")
        posts = len(wechat.posts())  # the check asks WeChat's quota interface
        result = self.run_checked(**settings)
        self.assertEqual(os.listdir(service), [], "the check or the run as root left a file")
        self.assertIn(b"\njournal: FAILED: NOTIFIER_JOURNAL_DIR must be a directory of the user "
                      b"the run runs as", check.stdout)
        self.assertEqual((result.status, result.stdout, len(wechat.posts())), (2, b"", posts),
                         result)
        [line] = result.stderr.decode().splitlines()
        command = line.split("arguments: ", 1)[1].split()
        self.assertEqual(command[-1], "notifier", line)

        # The command the line names, with the same settings: the service's own user, whose
        # later runs can open everything it leaves.
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            self.skipTest("setpriv (util-linux) is not installed")
        as_owner = subprocess.run([setpriv, *command[1:-1], harness.NOTIFIER_BIN],
                                  env=self.env(**settings), capture_output=True, timeout=120,
                                  stdin=subprocess.DEVNULL)
        self.assertEqual((as_owner.returncode, as_owner.stdout), (0, b"200\n"), as_owner)
        owners = {os.stat(os.path.join(service, name)).st_uid for name in os.listdir(service)}
        self.assertEqual(owners, {NOBODY})
        check = self.run_as(NOBODY, "--check", **settings)
        self.assertIn(b"\njournal: ok: ", check.stdout, check)

    def test_a_lock_file_left_by_root_names_itself_and_the_mend(self):
        self.listing(2)
        shared = self.readable_by_all()
        wechat = self.wechat()
        service = self.fresh_directory("state", 0o700, NOBODY)
        # What a run as root by hand left behind before runs refused it.
        lock = os.path.join(service, "notifier.lock")
        with open(lock, "w", encoding="ascii"):
            pass
        os.chmod(lock, 0o640)

        result = self.run_as(NOBODY, NOTIFIER_JOURNAL_DIR=service, **shared)
        posts = wechat.posts()  # the check asks WeChat's quota interface
        check = self.run_as(NOBODY, "--check", NOTIFIER_JOURNAL_DIR=service, **shared)
        why = (f"cannot lock {lock}: Permission denied: it belongs to uid 0 (root), not to uid "
               f"65534 (nobody), who owns the directory and runs this; give it back (chown "
               f"65534:65534 {lock}), or remove it while no run is under way")
        self.assertEqual((result.returncode, result.stdout, posts), (2, b"", []), result)
        self.assertEqual(result.stderr.decode(), f"notifier: {why}; nothing was sent\n")
        self.assertIn(f"\njournal: FAILED: {why}\n".encode(), check.stdout)

        os.chown(lock, NOBODY, NOBODY)  # the mend, as the line gives it
        result = self.run_as(NOBODY, NOTIFIER_JOURNAL_DIR=service, **shared)
        self.assertEqual((result.returncode, result.stdout), (0, b"200\n"), result)

    def test_a_lock_file_planted_as_a_link_is_refused_and_its_target_never_made(self):
        self.listing(2)
        wechat = self.wechat()
        root_only = self.fresh_directory("root-only", 0o755)
        directory = self.fresh_directory("journal-of-root", 0o755)
        target = os.path.join(root_only, "made-by-root")
        lock = os.path.join(directory, "notifier.lock")
        os.symlink(target, lock)

        result = self.run_checked(NOTIFIER_JOURNAL_DIR=directory)
        posts = wechat.posts()
        check = self.run_checked("--check", NOTIFIER_JOURNAL_DIR=directory)
        self.assertFalse(os.path.lexists(target), "the link's target was made")
        self.assertEqual((result.status, result.stdout, posts), (2, b"", []), result)
        why = f"cannot lock {lock}: a symbolic link, which is not followed"
        self.assertEqual(result.stderr, f"notifier: {why}; nothing was sent\n".encode())
        self.assertEqual(check.status, 1, check)
        self.assertIn(f"\njournal: FAILED: {why}\n".encode(), check.stdout)
        self.assertEqual(self.operator.requests, [], "no status request")

    def test_a_journal_planted_as_a_link_or_by_a_stranger_is_passed_over_and_left_alone(self):
        self.listing(6)
        wechat = self.wechat(latency=0.05)
        directory = self.fresh_directory("root's", 0o755)
        process = self.start_signalled(wechat, 2, signal.SIGKILL, NOTIFIER_JOURNAL_DIR=directory)
        self.assertEqual(self.ended(process)[0], -signal.SIGKILL)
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
        # Junk under a newer number still, a regular file of another user's (given away by root):
        # were it read, every run would refuse it as damaged (exit 65).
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
