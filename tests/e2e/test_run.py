"""The run as operators see it: standard output byte for byte and the exit status, for the
configuration, the identifier key, the settings and the help."""

import os
import subprocess
import unittest

from harness import NOTIFIER_BIN, NotifierTestCase, TEST_KEY, TEST_IV, encipher
from standins.operator_server import OperatorServer, answer

CONFIG_LINE = "配置文件conf.json未找到\n".encode()


class KeyTest(NotifierTestCase):
    def test_unusable_key_prints_the_key_size_message_last_and_exits_255(self):
        self.write_message("hello")
        self.write_config([encipher("oUser1"), encipher("oUser2")])
        argument = "the identifier key given as the second argument"
        variable = "the identifier key of NOTIFIER_IDENTIFIER_KEY"
        must = "it must be 16, 24 or 32 bytes; nothing was sent"
        cases = [
            ("second argument of 10 bytes", ["x", "0123456789"], {}, 10,
             f"{argument} is 10 bytes; {must}"),
            ("empty second argument", ["x", ""], {}, 0,
             "the second argument, which replaces NOTIFIER_IDENTIFIER_KEY, is empty: "
             f"no identifier key; {must}"),
            ("17 bytes: 16 characters, one of two bytes", ["x", "é234567890123456"], {}, 17,
             f"{argument} is 17 bytes; {must}"),
            ("33-byte configured key", [], {"NOTIFIER_IDENTIFIER_KEY": "k" * 33}, 33,
             f"{variable} is 33 bytes; {must}"),
            ("no key configured", ["only-a-first-argument"], {"NOTIFIER_IDENTIFIER_KEY": None}, 0,
             f"NOTIFIER_IDENTIFIER_KEY is unset or empty: no identifier key; {must}"),
        ]
        for name, args, overrides, length, said in cases:
            with self.subTest(name):
                result = self.run_notifier(*args, env=self.settings(**overrides))
                self.assertEqual(result.status, 255, result)
                expected = f"Error: NewCipher({length} bytes) = aes: invalid key size {length}"
                self.assertEqual(result.stdout, expected.encode())
                self.assertEqual(result.stderr.decode(), f"notifier: {said}\n")
                self.assertNoSecrets(result, *args[1:], overrides.get("NOTIFIER_IDENTIFIER_KEY"))

    def test_config_line_comes_before_the_key_size_message(self):
        # The second entry's Oid is a number: one good entry and one empty one are kept.
        self.write_config('{"Pid":[{"Oid":"%s"},{"Oid":5},{"Oid":"ab"}]}' % encipher("oUser1"))
        result = self.run_notifier("x", "short-key")
        self.assertEqual(result.status, 255)
        self.assertEqual(result.stdout,
                         CONFIG_LINE + b"Error: NewCipher(9 bytes) = aes: invalid key size 9")

    def test_empty_list_never_uses_the_key(self):
        for name, config in [("missing file", None), ("empty Pid", '{"Pid":[]}'),
                             ("top-level null", "null")]:
            with self.subTest(name):
                if config is None:
                    if os.path.exists(self.config_file):
                        os.remove(self.config_file)
                else:
                    self.write_config(config)
                result = self.run_notifier("x", "bad")
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.stdout, CONFIG_LINE if config is None else b"")
                self.assertIn(b"nobody to send to", result.stderr)


class ConfigurationTest(NotifierTestCase):
    def test_failure_reason_goes_to_standard_error(self):
        self.write_config("\ufeff" + '{"Pid":[]}')
        result = self.run_notifier()
        self.assertEqual(result.stdout, CONFIG_LINE)
        self.assertIn(b"byte-order mark", result.stderr)
        self.assertIn(self.config_file.encode(), result.stderr)

    def test_malformed_identifiers_are_named_by_position_only(self):
        good = encipher("oSecretRecipient")
        self.write_config([good, "abc", good, "zz"])
        result = self.run_notifier()
        self.assertIn(b"recipient 2:", result.stderr)
        self.assertIn(b"recipient 4:", result.stderr)
        self.assertNotIn(b"recipient 1:", result.stderr)
        self.assertNoSecrets(result, "oSecretRecipient", TEST_KEY)


class StrictExitTest(NotifierTestCase):
    def test_inputs_that_cannot_be_used_fail_a_strict_run_even_with_nobody_to_send_to(self):
        cases = [
            ("configuration missing", None, "notice", 1),
            ("configuration not JSON", "{", "notice", 1),
            ("value of the wrong kind", '{"Pid":5}', "notice", 1),
            ("message file missing", '{"Pid":[]}', None, 1),
            ("message file empty", '{"Pid":[]}', "", 1),
            ("both fine, nobody listed", '{"Pid":[]}', "notice", 0),
        ]
        for name, config, message, strict_status in cases:
            with self.subTest(name):
                for path, content in [(self.config_file, config), (self.message_file, message)]:
                    if content is None:
                        if os.path.exists(path):
                            os.remove(path)
                    else:
                        self.write(path, content)
                self.assertEqual(self.run_notifier().status, 0)
                strict = self.run_notifier(env=self.settings(NOTIFIER_STRICT_EXIT="1"))
                self.assertEqual(strict.status, strict_status, strict)


class CommandLineTest(NotifierTestCase):
    def test_a_first_argument_close_to_a_command_is_refused_and_sends_nothing(self):
        self.write_message("notice")
        self.write_config([encipher("oUser1")])
        operator = OperatorServer(lambda index, raw: answer(200, reason="OK"))
        self.addCleanup(operator.stop)
        env = self.settings(NOTIFIER_STATUS_HOST=operator.authority)
        for arg, meant in [("--chek", "--check"), ("--CHECK", "--check"), ("--chekc", "--check"),
                           ("-check", "--check"), ("--hlep", "--help"), ("--Version", "--version"),
                           ("--versoin", "--version")]:
            with self.subTest(arg):
                result = self.run_notifier(arg, env=env)
                self.assertEqual((result.status, result.stdout), (2, b""), result)
                # The argument itself is not echoed: it may be a key typed in the wrong place.
                self.assertEqual(result.stderr.decode(),
                                 f"notifier: did you mean {meant}? The first argument is close "
                                 "to it but not it; nothing was sent\n")
        # Anything else that looks like an option is refused too: a run would ignore it and send.
        for arg in ["--status", "--dry-run", "--retry", "--resume-failed", "-n"]:
            with self.subTest(arg):
                result = self.run_notifier(arg, env=env)
                self.assertEqual((result.status, result.stdout), (2, b""), result)
                self.assertEqual(result.stderr.decode(),
                                 "notifier: the first argument looks like an option, and notifier "
                                 "has none but --check, --help, --version, --resume, "
                                 "--resume=unknown, --retry-failed and --fresh; nothing was sent\n")
        self.assertEqual(operator.requests, [])
        # Placeholders still have no effect, as the first argument never had: the run goes ahead.
        for arg in ["-", "--", "x"]:
            self.assertEqual(self.run_notifier(arg, env=env).stdout, b"200\n")
        self.assertEqual(len(operator.requests), 3)

    def test_help_and_version_fail_when_standard_output_cannot_be_written(self):
        for arg in ["--help", "--version"]:
            with self.subTest(arg):
                with open("/dev/full", "wb") as full:
                    completed = subprocess.run([NOTIFIER_BIN, arg], stdout=full,
                                               stderr=subprocess.PIPE, env={"PATH": "/usr/bin"},
                                               timeout=30)
                self.assertEqual(completed.returncode, 1)
                self.assertEqual(completed.stderr, b"notifier: cannot write standard output: No "
                                                   b"space left on device\n")


class SettingsTest(NotifierTestCase):
    def test_bad_settings_exit_2_naming_the_variable(self):
        cases = [
            ("NOTIFIER_STATUS_HOST", None),
            ("NOTIFIER_APP_ID", "wxABC"),
            ("NOTIFIER_IDENTIFIER_IV", "not-hex-and-secret-value-0000000"),
            ("NOTIFIER_TOKEN_CACHE", "[::1"),
            ("NOTIFIER_WECHAT_API", "http://plain.example"),
            ("NOTIFIER_STRICT_EXIT", "maybe"),
        ]
        self.write_config([encipher("oUser1")])
        for name, value in cases:
            with self.subTest(name):
                result = self.run_notifier(env=self.settings(**{name: value}))
                self.assertEqual(result.status, 2, result)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.count(b"\n"), 1)
                self.assertIn(name.encode(), result.stderr)
                self.assertNoSecrets(result, value, TEST_KEY, TEST_IV)

    def test_help_and_version_read_and_send_nothing(self):
        # No settings at all: asking for help must work on a machine that is not set up.
        for arg in ["-h", "--help", "--version"]:
            with self.subTest(arg):
                result = self.run_notifier(arg, env={"PATH": "/usr/bin:/bin"})
                self.assertEqual(result.status, 0)
                self.assertTrue(result.stdout.startswith(b"Usage: notifier" if arg != "--version"
                                                         else b"notifier "), result)
                self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    unittest.main()
