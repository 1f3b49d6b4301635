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


class SystemdUnitsTest(unittest.TestCase):
    def scratch_units(self):
        """Copies of the units with the installed paths pointed at this build and the example."""
        scratch = tempfile.mkdtemp(prefix="notifier-units-")
        self.addCleanup(shutil.rmtree, scratch, True)
        with open(os.path.join(CONTRIB, "notifier.service")) as f:
            service = f.read()
        self.assertIn("ExecStart=/usr/bin/notifier\n", service)
        self.assertIn("EnvironmentFile=/etc/notifier/notifier.env\n", service)
        # The installed paths do not exist here: point them at this build and at the example.
        service = service.replace("ExecStart=/usr/bin/notifier", "ExecStart=" + NOTIFIER_BIN)
        service = service.replace("/etc/notifier/notifier.env",
                                  os.path.abspath(os.path.join(CONTRIB, "notifier.env.example")))
        with open(os.path.join(scratch, "notifier.service"), "w") as f:
            f.write(service)
        shutil.copy(os.path.join(CONTRIB, "notifier.timer"), scratch)
        return os.path.join(scratch, "notifier.service"), os.path.join(scratch, "notifier.timer")

    def test_units_parse_without_a_warning(self):
        service, timer = self.scratch_units()
        verified = subprocess.run(
            ["systemd-analyze", "verify", "--man=no", service, timer],
            capture_output=True, text=True, timeout=60,
            env={"PATH": "/usr/bin:/bin", "SYSTEMD_LOG_LEVEL": "warning"})
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))

    def test_a_stop_waits_for_the_longest_send_before_sigkill(self):
        with open(os.path.join(CONTRIB, "notifier.service")) as f:
            values = re.findall(r"(?m)^TimeoutStopSec=(.*)$", f.read())
        self.assertEqual(len(values), 1, values)
        # The forms the unit may use: seconds, bare or with "s", or whole minutes.
        value = re.fullmatch(r"(\d+)(s|min)?", values[0])
        self.assertIsNotNone(value, values[0])
        seconds = int(value[1]) * (60 if value[2] == "min" else 1)
        self.assertGreaterEqual(seconds, LONGEST_SEND_SECONDS)

    def test_service_exposure_is_at_most_2(self):
        service, _ = self.scratch_units()
        analysed = subprocess.run(
            ["systemd-analyze", "security", "--offline=yes", "--no-pager", service],
            capture_output=True, text=True, timeout=60,
            env={"PATH": "/usr/bin:/bin", "SYSTEMD_LOG_LEVEL": "warning", "LANG": "C.UTF-8"})
        if analysed.returncode != 0 and "offline" in analysed.stderr:
            self.skipTest("this systemd-analyze cannot judge a unit file offline (systemd < 250)")
        self.assertEqual(analysed.returncode, 0, analysed.stderr)
        # "→ Overall exposure level for notifier.service: 1.1 OK 🙂"
        level = re.search(r"Overall exposure level for notifier\.service: (\d+\.\d)",
                          analysed.stdout)
        self.assertIsNotNone(level, analysed.stdout)
        exposed = "\n".join(line for line in analysed.stdout.splitlines()
                             if line.startswith("✗") or "Overall" in line)
        self.assertLessEqual(float(level.group(1)), 2.0, exposed)


if __name__ == "__main__":
    if shutil.which("systemd-analyze") is None:
        print("systemd-analyze not installed: skipped")
        raise SystemExit(SKIPPED)
    unittest.main()
