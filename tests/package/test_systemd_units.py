"""The example systemd units, checked by systemd's own parser against the built binary."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

CONTRIB = os.path.join(os.path.dirname(__file__), "..", "..", "contrib", "systemd")
NOTIFIER_BIN = os.environ["NOTIFIER_BIN"]
SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test

# The longest one send may take, in seconds: two posts when WeChat answers errcode 42001 to the
# first, each allowed 30 s to connect, 10 s for the TLS handshake and 30 s for the answer, with the
# 300 ms pause between them and a token read before each (100 ms to connect, once more when a kept
# connection was found closed, and 100 ms for the answer).
LONGEST_SEND_SECONDS = 2 * (30 + 10 + 30) + 0.3 + 2 * 0.3


SERVICES = ["notifier.service", "notifier-resume.service"]
TIMERS = ["notifier.timer", "notifier-resume.timer"]
# What the resume service may set otherwise than the main one; every other setting is the same.
RESUME_OWN = {"Description", "ExecStart", "SuccessExitStatus", "User"}


def settings_of(unit):
    """The unit file's settings as (name, value) pairs in order, comments and sections left out."""
    with open(os.path.join(CONTRIB, unit)) as f:
        return [tuple(line.split("=", 1)) for line in f.read().splitlines()
                if line and not line.startswith(("#", "["))]


class SystemdUnitsTest(unittest.TestCase):
    def scratch_units(self):
        """Copies of the units with the installed paths pointed at this build and the example."""
        scratch = tempfile.mkdtemp(prefix="notifier-units-")
        self.addCleanup(shutil.rmtree, scratch, True)
        for name in SERVICES:
            with open(os.path.join(CONTRIB, name)) as f:
                service = f.read()
            self.assertRegex(service, r"(?m)^ExecStart=/usr/bin/notifier( --resume)?$")
            self.assertIn("EnvironmentFile=/etc/notifier/notifier.env\n", service)
            # The installed paths do not exist here: point them at this build and at the example.
            service = service.replace("ExecStart=/usr/bin/notifier", "ExecStart=" + NOTIFIER_BIN)
            service = service.replace("/etc/notifier/notifier.env",
                                      os.path.abspath(os.path.join(CONTRIB,
                                                                   "notifier.env.example")))
            with open(os.path.join(scratch, name), "w") as f:
                f.write(service)
        for name in TIMERS:
            shutil.copy(os.path.join(CONTRIB, name), scratch)
        return [os.path.join(scratch, name) for name in SERVICES + TIMERS]

    def test_units_parse_without_a_warning(self):
        verified = subprocess.run(
            ["systemd-analyze", "verify", "--man=no", *self.scratch_units()],
            capture_output=True, text=True, timeout=60,
            env={"PATH": "/usr/bin:/bin", "SYSTEMD_LOG_LEVEL": "warning"})
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))

    def test_a_stop_waits_for_the_longest_send_before_sigkill(self):
        for name in SERVICES:
            with self.subTest(name):
                values = [value for key, value in settings_of(name) if key == "TimeoutStopSec"]
                self.assertEqual(len(values), 1, values)
                # The forms the unit may use: seconds, bare or with "s", or whole minutes.
                value = re.fullmatch(r"(\d+)(s|min)?", values[0])
                self.assertIsNotNone(value, values[0])
                seconds = int(value[1]) * (60 if value[2] == "min" else 1)
                self.assertGreaterEqual(seconds, LONGEST_SEND_SECONDS)

    def test_a_stop_asked_for_and_a_resume_with_nobody_left_are_no_failure(self):
        # The exit statuses systemd is to take for a success besides 0: 128 + SIGTERM after
        # systemctl stop, and, for the resume that a timer starts every day, 66 once nobody is left.
        wanted = {"notifier.service": {"143"}, "notifier-resume.service": {"66", "143"}}
        for name, statuses in wanted.items():
            with self.subTest(name):
                values = [value for key, value in settings_of(name) if key == "SuccessExitStatus"]
                self.assertEqual(len(values), 1, values)
                self.assertEqual(set(values[0].split()), statuses)

    def test_the_resume_service_is_the_main_one_but_for_what_makes_it_a_resume(self):
        main = [s for s in settings_of("notifier.service") if s[0] not in RESUME_OWN]
        resume = [s for s in settings_of("notifier-resume.service") if s[0] not in RESUME_OWN]
        self.assertEqual(resume, main, "every other setting the same, in the same order")
        resume = dict(s for s in settings_of("notifier-resume.service") if s[0] in RESUME_OWN)
        self.assertEqual(resume["ExecStart"], "/usr/bin/notifier --resume")
        # notifier.service's dynamic user is named after it; the resume runs as the same one, in
        # whose state directory the journals and the lock are.
        self.assertEqual(resume["User"], "notifier")

    def test_service_exposure_is_at_most_2(self):
        for service in self.scratch_units()[:len(SERVICES)]:
            name = os.path.basename(service)
            with self.subTest(name):
                analysed = subprocess.run(
                    ["systemd-analyze", "security", "--offline=yes", "--no-pager", service],
                    capture_output=True, text=True, timeout=60,
                    env={"PATH": "/usr/bin:/bin", "SYSTEMD_LOG_LEVEL": "warning",
                         "LANG": "C.UTF-8"})
                if analysed.returncode != 0 and "offline" in analysed.stderr:
                    self.skipTest("this systemd-analyze cannot judge a unit file offline "
                                  "(systemd < 250)")
                self.assertEqual(analysed.returncode, 0, analysed.stderr)
                # "→ Overall exposure level for notifier.service: 1.1 OK 🙂"
                level = re.search(r"Overall exposure level for " + re.escape(name) +
                                  r": (\d+\.\d)", analysed.stdout)
                self.assertIsNotNone(level, analysed.stdout)
                exposed = "\n".join(line for line in analysed.stdout.splitlines()
                                     if line.startswith("✗") or "Overall" in line)
                self.assertLessEqual(float(level.group(1)), 2.0, exposed)


if __name__ == "__main__":
    if shutil.which("systemd-analyze") is None:
        print("systemd-analyze not installed: skipped")
        raise SystemExit(SKIPPED)
    unittest.main()
