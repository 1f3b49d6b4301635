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
