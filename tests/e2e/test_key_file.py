"""The identifier key from a file (NOTIFIER_IDENTIFIER_KEY_FILE), end to end, as the example units
pass it, a systemd credential that only the service's user may read: the run deciphers with it and
never shows it; a key of the wrong size names the file's setting; both key settings, or a file
that cannot be read, are refused as settings before anything is asked or sent."""

import os
import unittest

import harness
from harness import TEST_KEY
from journal_case import JournalTestCase, delivered


class KeyFileTest(JournalTestCase):
    def key_file(self, content, mode=0o400):
        path = os.path.join(self.dir, "identifier-key")
        with open(path, "w", encoding="ascii") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def test_the_key_from_a_file_deciphers_the_list(self):
        self.listing(3)
        wechat = self.wechat()
        result = self.run_checked(NOTIFIER_IDENTIFIER_KEY=None,
                                  NOTIFIER_IDENTIFIER_KEY_FILE=self.key_file(TEST_KEY + "\n"))
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"200\n", b""))
        self.assertEqual(delivered(wechat), self.recipients)
        check = self.run_checked("--check", NOTIFIER_IDENTIFIER_KEY=None,
                                 NOTIFIER_IDENTIFIER_KEY_FILE=self.key_file(TEST_KEY + "\n"))
        self.assertIn(b"\nidentifier key: ok: 32 bytes (AES-256)\n", check.stdout)

    def test_a_key_file_that_cannot_serve_is_refused_before_anything_is_sent(self):
        self.listing(2)
        wechat = self.wechat()
        missing = os.path.join(self.dir, "missing")
        cases = [
            ({"NOTIFIER_IDENTIFIER_KEY_FILE": self.key_file(TEST_KEY)},
             "NOTIFIER_IDENTIFIER_KEY and NOTIFIER_IDENTIFIER_KEY_FILE are both set; set one"),
            ({"NOTIFIER_IDENTIFIER_KEY": None, "NOTIFIER_IDENTIFIER_KEY_FILE": missing},
             f"NOTIFIER_IDENTIFIER_KEY_FILE: cannot read {missing}: No such file or directory"),
        ]
        for overrides, line in cases:
            with self.subTest(line):
                result = self.run_checked(**overrides)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (2, b"", f"notifier: {line}\n".encode()))
        self.assertEqual((wechat.requests, self.operator.requests), ([], []))

        result = self.run_checked(NOTIFIER_IDENTIFIER_KEY=None,
                                  NOTIFIER_IDENTIFIER_KEY_FILE=self.key_file("ten bytes!\n"))
        self.assertEqual(result.status, 255, result)
        self.assertTrue(result.stderr.startswith(
            b"notifier: the identifier key of NOTIFIER_IDENTIFIER_KEY_FILE is 10 bytes; "), result)
        self.assertNotIn(b"ten bytes!", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
