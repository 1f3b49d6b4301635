"""The metrics file as a deployment with a dynamic user meets it, end to end: a path that is no
regular file is refused and left as it is (the check fails it beforehand); a run whose figures
could not be written says so before its summary and advice and is no failure, strict or not; and
the group-writable directory of the README's recipe takes the figures of a service user that only
shares its group, with the umask of the units, for a collector of another user to read.

The tests run as root; the service's users are made-up uids, by running the program as them."""

import os
import stat
import subprocess
import unittest

import harness
from journal_case import JournalTestCase

OK = (200, {"errcode": 0, "errmsg": "ok"})
BUSY = (200, {"errcode": -1, "errmsg": "system error"})
# Two dynamic users of the service, a day apart, and the collector; and the group they share.
SERVICE_USERS = (61234, 61235)
COLLECTOR = 61236
METRICS_GROUP = 61300


class MetricsDeploymentTest(JournalTestCase):
    def test_a_path_that_is_no_regular_file_is_refused_and_left_alone(self):
        self.listing(2)
        wechat = self.wechat()
        fifo = os.path.join(self.dir, "fifo.prom")
        os.mkfifo(fifo)
        cases = [("/dev/null", "a character device", stat.S_ISCHR), (fifo, "a FIFO", stat.S_ISFIFO),
                 (self.journal_dir, "a directory", stat.S_ISDIR)]
        for path, kind, still in cases:
            with self.subTest(path):
                posts = len(wechat.posts())
                result = self.run_checked(NOTIFIER_METRICS_FILE=path, NOTIFIER_JOURNAL_DIR=None,
                                          NOTIFIER_STRICT_EXIT="1")
                self.assertEqual((result.status, result.stdout), (0, b"200\n"), result)
                self.assertEqual(len(wechat.posts()) - posts, 2, "every recipient sent to")
                self.assertEqual(result.stderr.decode(),
                                 f"notifier: cannot write metrics file: {path} is {kind}, which "
                                 "the figures would replace; name a regular file (notifier.prom "
                                 "in the collector's directory)\n")
                self.assertTrue(still(os.stat(path).st_mode), "replaced")
                check = self.run_checked("--check", NOTIFIER_METRICS_FILE=path,
                                         NOTIFIER_JOURNAL_DIR=None)
                self.assertEqual(check.status, 1, check)
                self.assertEqual(check.stdout.decode().splitlines()[9],
                                 f"metrics: FAILED: NOTIFIER_METRICS_FILE must name a regular "
                                 f"file: {path} is {kind}, which a run would refuse to replace")

    def test_the_metrics_line_comes_before_the_summary_and_the_advice(self):
        self.listing(3)
        self.scripted(lambda i, r: BUSY if i == 1 else OK)
        missing = os.path.join(self.dir, "node-exporter", "notifier.prom")
        result = self.run_checked(NOTIFIER_METRICS_FILE=missing, NOTIFIER_STRICT_EXIT="1")
        lines = result.stderr.decode().splitlines()
        self.assertEqual(result.status, 1, result)  # strict: a delivery failed
        self.assertEqual(len(lines), 4, lines)
        self.assertTrue(lines[0].startswith("notifier: recipient 2: not delivered: "), lines)
        self.assertTrue(lines[1].startswith(f"notifier: cannot write metrics file {missing}: "),
                        lines)
        self.assertTrue(lines[2].startswith("notifier: 1 of 3 deliveries failed: "), lines)
        self.assertTrue(lines[3].startswith("notifier: left: notifier --retry-failed"), lines)

    def test_a_group_writable_directory_takes_the_figures_of_each_dynamic_user(self):
        """The README's recipe: the collector's directory group-writable (setgid) for a group
        the units add with SupplementaryGroups=, the units' umask 0077, another uid each day."""
        self.listing(2)
        self.wechat()
        for path in (self.dir, self.message_file, self.config_file):
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
        authority = os.path.join(self.dir, "authority.pem")
        with open(self.ca.cert_file, "rb") as source, open(authority, "wb") as copy:
            copy.write(source.read())
        os.chmod(authority, 0o644)
        collector_dir = os.path.join(self.dir, "node-exporter")
        os.mkdir(collector_dir)
        os.chown(collector_dir, 0, METRICS_GROUP)
        os.chmod(collector_dir, 0o2775)
        metrics = os.path.join(collector_dir, "notifier.prom")

        for uid in SERVICE_USERS:
            with self.subTest(uid=uid):
                try:
                    result = subprocess.run(
                        [harness.NOTIFIER_BIN], user=uid, group=uid, extra_groups=[METRICS_GROUP],
                        umask=0o077, capture_output=True, timeout=120, stdin=subprocess.DEVNULL,
                        env=self.env(NOTIFIER_JOURNAL_DIR=None, NOTIFIER_METRICS_FILE=metrics,
                                     NOTIFIER_STRICT_EXIT="1", SSL_CERT_FILE=authority))
                except PermissionError:
                    self.skipTest(f"another user may not run {harness.NOTIFIER_BIN}")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, b"200\n", b""))
                status = os.stat(metrics)
                self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)),
                                 (uid, METRICS_GROUP, 0o644))
                self.assertEqual(os.listdir(collector_dir), ["notifier.prom"])
                # The collector, of neither user nor group, reads it.
                read = subprocess.run(["cat", metrics], user=COLLECTOR, group=COLLECTOR,
                                      extra_groups=[], capture_output=True, timeout=30)
                self.assertEqual(read.returncode, 0, read)
                self.assertIn(b"\nnotifier_exit_status 0\n", read.stdout)


if __name__ == "__main__":
    unittest.main()
