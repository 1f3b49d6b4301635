"""notifier-encipher as operators use it: plain OpenIDs in, the configuration file out. Its output
is checked against the openssl command in both directions and then handed to notifier itself."""

import json
import os
import re
import subprocess
import unittest

from harness import (ENCIPHER_BIN, NotifierTestCase, Result, TEST_IV, TEST_KEY, decipher,
                     encipher)

CONFIG_LINE = "配置文件conf.json未找到\n".encode()

# The shapes an OpenID list takes in practice, and the lengths around AES's block of 16 bytes.
OPENIDS = [
    "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o",
    "o6_bmasdasdsad6_2sgVt7hMZOPfL",
    "x",
    "a" * 15,
    "b" * 16,
    "c" * 17,
    "d" * 33,
    "用户标识",
    "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o",
]


class EncipherTestCase(NotifierTestCase):
    def cipher_settings(self, key=TEST_KEY, iv=TEST_IV):
        """Only what the command needs: the key and the IV (None leaves one unset)."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        if key is not None:
            env["NOTIFIER_IDENTIFIER_KEY"] = key
        if iv is not None:
            env["NOTIFIER_IDENTIFIER_IV"] = iv
        return env

    def run_encipher(self, stdin=b"", *args, env=None, stdout=subprocess.PIPE):
        if isinstance(stdin, str):
            stdin = stdin.encode()
        completed = subprocess.run([ENCIPHER_BIN, *args], env=env or self.cipher_settings(),
                                   input=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                   timeout=60)
        return Result(completed, 0)

    def oids_of(self, result):
        """The Oid values of the command's output, which must be exactly the file's form."""
        self.assertTrue(result.stdout.endswith(b"}\n"), result)
        document = json.loads(result.stdout)
        self.assertEqual(list(document), ["Pid"])
        for entry in document["Pid"]:
            self.assertEqual(list(entry), ["Oid"])
            self.assertRegex(entry["Oid"], r"^([0-9a-f]{2})*$")
        return [entry["Oid"] for entry in document["Pid"]]

    def warnings_of(self, result):
        """The line numbers named by the warnings about identifiers not shaped like an OpenID, in
        order, and the other lines of standard error."""
        named, others = [], []
        for line in result.stderr.decode().splitlines():
            match = re.fullmatch(r"notifier-encipher: line (\d+): not 28 letters, digits, - or _; "
                                 r"kept, but it does not look like an OpenID", line)
            if match:
                named.append(int(match[1]))
            else:
                others.append(line)
        return named, others


class RoundTripTest(EncipherTestCase):
    def test_openssl_deciphers_the_output_and_enciphers_to_it_for_every_key_size(self):
        plain = "\n".join(OPENIDS) + "\n"
        for key in ["0123456789abcdef", "k" * 24, TEST_KEY]:
            with self.subTest(f"{len(key)}-byte key"):
                result = self.run_encipher(plain, env=self.cipher_settings(key=key))
                self.assertEqual(result.status, 0, result)
                # Only the first and the last are shaped like an OpenID.
                self.assertEqual(self.warnings_of(result), ([2, 3, 4, 5, 6, 7, 8], []))
                oids = self.oids_of(result)
                self.assertEqual([decipher(oid, key=key) for oid in oids],
                                 [openid.encode() for openid in OPENIDS])
                self.assertEqual(oids, [encipher(openid, key=key) for openid in OPENIDS])

    def test_notifier_loads_the_output_and_deciphers_every_entry(self):
        result = self.run_encipher("\n".join(OPENIDS))
        self.assertEqual(result.status, 0, result)
        self.write_config(result.stdout)
        self.write_message("hello")
        run = self.run_notifier()
        self.assertEqual(run.status, 0, run)
        self.assertNotIn(CONFIG_LINE, run.stdout)
        self.assertNotIn(b"recipient", run.stderr)
        self.assertNotIn(b"nobody to send to", run.stderr)
        self.assertNoSecrets(run, *OPENIDS)

    def test_line_ends_blank_lines_and_surrounding_white_space(self):
        # CRLF, a blank line, white space around, a line of blanks, no final line end.
        text = b"oFirst\r\n\r\n  oSecond\t\n \t \noThird\r\noLast"
        result = self.run_encipher(text)
        self.assertEqual(result.status, 0, result)
        self.assertEqual([decipher(oid) for oid in self.oids_of(result)],
                         [b"oFirst", b"oSecond", b"oThird", b"oLast"])

    def test_a_byte_order_mark_is_dropped_and_odd_lines_are_kept_with_capped_warnings(self):
        good = "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o"
        odd = [f"oShort{i}" for i in range(13)]
        # Line 1 behind the mark, then CRLF lines, a blank one (line 3) counted all the same.
        lines = [good, odd[0], "", *odd[1:], good]
        text = b"\xef\xbb\xbf" + "\r\n".join(lines).encode()
        result = self.run_encipher(text)
        self.assertEqual(result.status, 0, result)
        self.assertEqual([decipher(oid) for oid in self.oids_of(result)],
                         [openid.encode() for openid in [good, *odd, good]])
        named, others = self.warnings_of(result)
        self.assertEqual(named, [2, 4, 5, 6, 7, 8, 9, 10, 11, 12])
        self.assertEqual(len(others), 1, result)
        self.assertIn("3 more lines", others[0])
        self.assertNoSecrets(result, good, *odd)

    def test_empty_input_writes_an_empty_list_and_says_so(self):
        for text in [b"", b"\n\r\n  \n"]:
            with self.subTest(repr(text)):
                result = self.run_encipher(text)
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.stdout, b'{"Pid":[]}\n')
                self.assertEqual(result.stderr,
                                 b"notifier-encipher: no OpenIDs on standard input; "
                                 b"the list written is empty\n")


class RefusalTest(EncipherTestCase):
    def test_bad_key_or_iv_exits_2_with_one_line_naming_the_variable(self):
        cases = [
            ("key unset", None, TEST_IV, "NOTIFIER_IDENTIFIER_KEY", None),
            ("empty key", "", TEST_IV, "NOTIFIER_IDENTIFIER_KEY", 0),
            ("15-byte key", "secret-key-15-b", TEST_IV, "NOTIFIER_IDENTIFIER_KEY", 15),
            ("17-byte key", "secret-key-17-byt", TEST_IV, "NOTIFIER_IDENTIFIER_KEY", 17),
            ("16 characters, 17 bytes", "é-secret-key-16c", TEST_IV, "NOTIFIER_IDENTIFIER_KEY",
             17),
            ("33-byte key", "s" * 32 + "t", TEST_IV, "NOTIFIER_IDENTIFIER_KEY", 33),
            ("31 hexadecimal digits", "f" * 31, TEST_IV, "NOTIFIER_IDENTIFIER_KEY", 31),
            ("IV unset", TEST_KEY, None, "NOTIFIER_IDENTIFIER_IV", None),
            ("IV of 31 digits", TEST_KEY, TEST_IV[:-1], "NOTIFIER_IDENTIFIER_IV", None),
            ("IV not hex", TEST_KEY, "secretsecretsecretsecretsecret12", "NOTIFIER_IDENTIFIER_IV",
             None),
            ("IV as text of 16 bytes", TEST_KEY, "sixteen-byte-iv!", "NOTIFIER_IDENTIFIER_IV",
             None),
        ]
        for name, key, iv, variable, length in cases:
            with self.subTest(name):
                result = self.run_encipher("oSecretOpenID\n", env=self.cipher_settings(key, iv))
                self.assertEqual(result.status, 2, result)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.startswith(b"notifier-encipher: " +
                                                         variable.encode()), result)
                self.assertEqual(result.stderr.count(b"\n"), 1, result)
                if length is not None:
                    self.assertTrue(result.stderr.endswith(f" not {length}\n".encode()), result)
                self.assertNoSecrets(result, key, iv if variable.endswith("IV") else None,
                                     "oSecretOpenID")

    def test_a_line_that_cannot_be_an_openid_refuses_the_input_naming_its_number(self):
        good = b"oUpF8uMuAJO_M2pxb1Q9zNjWeS6o\n"
        cases = [
            ("CR-only line ends", good + b"oSecretOpenIDOne\roSecretOpenIDTwo\r", 2,
             "carriage return"),
            ("NUL", good + b"\n" + good + b"oSecret\0OpenID\n", 4, "NUL"),
            ("inner blank", b"\r\n oSecret OpenID \r\n" + good, 2, "blank or tab"),
            ("bytes not UTF-8", b"\xef\xbb\xbf" + good + b"oSecret\xc0\xafOpenID", 2, "UTF-8"),
            ("cut-short UTF-8", good + b"oSecretOpenID\xe7\x94", 2, "UTF-8"),
        ]
        for name, text, line, reason in cases:
            with self.subTest(name):
                result = self.run_encipher(text)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.count(b"\n"), 1, result)
                self.assertTrue(result.stderr.startswith(
                    f"notifier-encipher: line {line}: ".encode()), result)
                self.assertIn(reason.encode(), result.stderr)
                self.assertNoSecrets(result, "oSecret", "uMuAJO_M2pxb1Q9")

    def test_arguments_are_refused_and_never_echoed(self):
        result = self.run_encipher("oSecretOpenID\n", TEST_KEY)
        self.assertEqual(result.status, 2, result)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.count(b"\n"), 1)
        self.assertIn(b"NOTIFIER_IDENTIFIER_KEY", result.stderr)
        self.assertNoSecrets(result, TEST_KEY, "oSecretOpenID")

    def test_an_output_that_cannot_be_written_fails_the_command(self):
        with open("/dev/full", "wb") as full:
            result = self.run_encipher("\n".join(OPENIDS), stdout=full)
        self.assertEqual(result.status, 1, result)
        self.assertIn(b"cannot write standard output", result.stderr)
        for openid in OPENIDS:
            self.assertNotIn(openid.encode(), result.stderr)

    def test_an_input_closed_or_that_cannot_be_read_fails_the_command(self):
        # A list that cannot be read must not come out as the empty list that /dev/null, put in
        # place of a closed input, would read as.
        listing = os.path.join(self.dir, "openids.txt")
        with open(listing, "w") as f:
            f.write("oSecretOpenID\n")
        write_only = os.open(listing, os.O_WRONLY)
        self.addCleanup(os.close, write_only)
        directory = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, directory)
        cases = [
            ("closed", ["sh", "-c", 'exec "$0" <&-', ENCIPHER_BIN], subprocess.DEVNULL,
             "no standard input to read (it is closed)"),
            ("open for writing only", [ENCIPHER_BIN], write_only,
             "cannot read standard input: Bad file descriptor"),
            ("a directory", [ENCIPHER_BIN], directory,
             "cannot read standard input: Is a directory"),
        ]
        for name, command, stdin, reason in cases:
            with self.subTest(name):
                completed = subprocess.run(command, env=self.cipher_settings(), stdin=stdin,
                                           capture_output=True, timeout=60)
                self.assertEqual(completed.returncode, 1, completed)
                self.assertEqual(completed.stdout, b"")
                self.assertEqual(completed.stderr,
                                 f"notifier-encipher: {reason}; nothing written\n".encode())

    def test_help_and_version_need_no_settings(self):
        env = {"PATH": "/usr/bin:/bin"}
        result = self.run_encipher(b"", "--help", env=env)
        self.assertEqual(result.status, 0, result)
        self.assertTrue(result.stdout.startswith(b"Usage: notifier-encipher"), result)
        self.assertIn(b"blank lines are skipped", result.stdout)
        self.assertIn(b"NOTIFIER_IDENTIFIER_IV", result.stdout)
        self.assertEqual(result.stderr, b"")
        result = self.run_encipher(b"", "--version", env=env)
        self.assertEqual(result.status, 0, result)
        self.assertRegex(result.stdout.decode(), r"^notifier-encipher \d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    unittest.main()
