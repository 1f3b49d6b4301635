"""Faults in the input files and in the settings, end to end with the real binary: a configuration
of 100 MB, deeply nested ones, FIFOs, directories, a device and files the run may not read, and
every malformed setting. Each run must end well within its bound (the subprocess timeout) with
exactly the expected output. Nothing listens on the operator port unless a test says so, so a run
that reaches the status check ends with the failure message.

Run alone with -v, the module prints the time each case took."""

import os
import pwd
import shutil
import stat
import subprocess
import sys
import time
import unittest

from harness import (NOTIFIER_BIN, TEST_IV, TEST_KEY, NotifierTestCase, Result, encipher,
                     free_port)
from standins.operator_server import OperatorServer, answer

CONFIG_LINE = "配置文件conf.json未找到\n".encode()
DOWN = b"server is down or conf is incorrect!\n"

# Bounds far above what a run needs (well under a second here, a minute for 100 MB in a
# sanitizer build), so only a hang or a crawl trips them.
BOUND_SECONDS = 60
BIG_BOUND_SECONDS = 900

NESTING = 100_000
NESTING_LIMIT = 512  # kMaxConfigNesting

# (case, seconds) of every run, printed when the module ends.
observed = []


def tearDownModule():
    if observed:
        width = max(len(name) for name, _ in observed)
        lines = [f"  {name:<{width}}  {seconds:8.3f} s" for name, seconds in observed]
        print("\nobserved times:\n" + "\n".join(lines), file=sys.stderr)


def nested_arrays(levels):
    return "[" * levels + "]" * levels


def nested_objects(levels):
    return '{"a":' * (levels - 1) + "{}" + "}" * (levels - 1)


class FifoWriter:
    """Holds a FIFO open for writing (and reading, so opening never blocks) while in use, with
    `content` waiting in it."""

    def __init__(self, path, content=b""):
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        if content:
            os.write(self.fd, content)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


class FileFaultCase(NotifierTestCase):
    def setUp(self):
        super().setUp()
        self.oid = encipher("oFirstRecipient")

    def run_case(self, name, *args, timeout=BOUND_SECONDS, env=None):
        result = self.run_notifier(*args, env=env, timeout=timeout)
        observed.append((f"{type(self).__name__}: {name}", result.seconds))
        self.assertNoSecrets(result, TEST_KEY, "oFirstRecipient")
        return result

    def assertRun(self, result, stdout, status=0):
        self.assertEqual((result.stdout, result.status), (stdout, status), result)


class LargeConfigurationTest(FileFaultCase):
    def test_100_mb_of_recipients_is_read_whole(self):
        server = OperatorServer(lambda index, raw: answer(404))
        self.addCleanup(server.stop)
        # The first entry is the one the status check carries, so it shows what was read; the
        # file is only well-formed when read to its last byte, or the configuration line shows.
        chunk = (',{"Oid":"%s"}' % encipher("oFiller" + "x" * 25)) * 10_000
        with open(self.config_file, "w") as f:
            f.write('{"Pid":[{"Oid":"%s"}' % self.oid)
            for _ in range(-(-100 * 1024 * 1024 // len(chunk))):
                f.write(chunk)
            f.write("]}")
        self.assertGreaterEqual(os.path.getsize(self.config_file), 100 * 1024 * 1024)
        self.write_message("notice")

        env = self.settings(NOTIFIER_STATUS_HOST=server.authority)
        result = self.run_case("100 MB configuration", env=env, timeout=BIG_BOUND_SECONDS)
        self.assertRun(result, b"404\n" + DOWN)
        self.assertEqual(len(server.requests), 1)
        self.assertTrue(server.requests[0].startswith(
            f"GET /user/update/?oid={self.oid} HTTP/1.1\r\n".encode()), server.requests[0][:100])


class NestedConfigurationTest(FileFaultCase):
    def test_deep_nesting_is_refused_without_crashing(self):
        pid = '"Pid":[{"Oid":"%s"}]' % self.oid
        cases = [
            # name, configuration, standard output
            ("100,000 arrays at the top level", nested_arrays(NESTING), CONFIG_LINE),
            ("100,000 arrays as the Pid value", '{"Pid":%s}' % nested_arrays(NESTING),
             CONFIG_LINE),
            ("100,000 arrays as the Oid value",
             '{"Pid":[{"Oid":%s}]}' % nested_arrays(NESTING), CONFIG_LINE),
            # Once a stack overflow: the top object grows after the deep value and copies it.
            ("100,000 objects in a key before Pid",
             '{"x":%s,%s}' % (nested_objects(NESTING), pid), CONFIG_LINE),
            ("100,000 arrays never closed", "[" * NESTING, CONFIG_LINE),
            ("nesting at the limit loads",
             '{"x":%s,%s}' % (nested_arrays(NESTING_LIMIT - 1), pid), DOWN),
        ]
        for name, config, stdout in cases:
            with self.subTest(name):
                self.write_config(config)
                result = self.run_case(name)
                self.assertRun(result, stdout)
                if stdout == CONFIG_LINE:
                    self.assertIn(b"nests arrays and objects deeper than 512 levels",
                                  result.stderr)


class NotARegularFileTest(FileFaultCase):
    def test_configuration_that_is_not_a_regular_file_fails_at_once(self):
        fifo = os.path.join(self.dir, "conf.fifo")
        os.mkfifo(fifo)
        good = ('{"Pid":[{"Oid":"%s"}]}' % self.oid).encode()
        cases = [
            ("configuration is a directory", self.dir, None),
            ("configuration is /dev/zero", "/dev/zero", None),
            ("configuration is a FIFO without writer", fifo, None),
            ("configuration is a FIFO, writer open, nothing written", fifo, b""),
            ("configuration is a FIFO, writer open, JSON written", fifo, good),
        ]
        for name, path, waiting in cases:
            with self.subTest(name):
                env = self.settings(NOTIFIER_CONFIG_FILE=path)
                result = self.run_with_writer(name, env, fifo, waiting)
                self.assertRun(result, CONFIG_LINE)
                self.assertIn(f"cannot read {path}: not a regular file".encode(), result.stderr)

    def run_with_writer(self, name, env, fifo, waiting):
        """Runs the case; when `waiting` is bytes, a writer holds `fifo` open meanwhile, having
        written them."""
        if waiting is None:
            return self.run_case(name, env=env)
        with FifoWriter(fifo, waiting):
            return self.run_case(name, env=env)

    def test_message_file_that_is_not_a_regular_file_never_holds_the_run(self):
        self.write_config([self.oid])
        fifo = os.path.join(self.dir, "test.fifo")
        os.mkfifo(fifo)
        cases = [
            ("message is a directory", self.dir, None),
            ("message is /dev/zero", "/dev/zero", None),
            ("message is a FIFO without writer", fifo, None),
            ("message is a FIFO, writer open, nothing written", fifo, b""),
            ("message is a FIFO, writer open, text written", fifo, b"notice\n"),
        ]
        for name, path, waiting in cases:
            with self.subTest(name):
                env = self.settings(NOTIFIER_MESSAGE_FILE=path)
                result = self.run_with_writer(name, env, fifo, waiting)
                self.assertRun(result, DOWN)


class UnreadableFileTest(FileFaultCase):
    """Files the run may not read. Root reads everything, so as root the binary runs as the
    unprivileged user 65534, from a copy that this user may execute."""

    UNPRIVILEGED = 65534

    def setUp(self):
        super().setUp()
        self.command_prefix = []
        if os.geteuid() != 0:
            self.binary = NOTIFIER_BIN
            return
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            self.skipTest("running as root and setpriv (util-linux) is missing")
        os.chmod(self.dir, 0o755)
        self.binary = os.path.join(self.dir, "notifier")
        shutil.copy(NOTIFIER_BIN, self.binary)
        os.chmod(self.binary, 0o755)
        self.command_prefix = [setpriv, f"--reuid={self.UNPRIVILEGED}",
                               f"--regid={self.UNPRIVILEGED}", "--clear-groups"]
        probe = subprocess.run([*self.command_prefix, self.binary, "--version"],
                               capture_output=True, env={"PATH": "/usr/bin:/bin"}, timeout=30)
        if probe.returncode != 0:
            self.skipTest(f"cannot run the binary as user {self.UNPRIVILEGED}: {probe.stderr!r}")

    def run_case(self, name, *args, timeout=BOUND_SECONDS, env=None):
        started = time.monotonic()
        completed = subprocess.run([*self.command_prefix, self.binary, *args],
                                   env=env or self.settings(), capture_output=True,
                                   timeout=timeout, stdin=subprocess.DEVNULL)
        result = Result(completed, time.monotonic() - started)
        observed.append((f"{type(self).__name__}: {name}", result.seconds))
        self.assertNoSecrets(result, TEST_KEY, "oFirstRecipient")
        return result

    def test_files_without_read_permission(self):
        readable = stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IROTH
        cases = [
            # name, message mode, configuration mode, standard output
            ("message file unreadable", 0, readable, DOWN),
            ("configuration unreadable", readable, 0, CONFIG_LINE),
            ("both unreadable", 0, 0, CONFIG_LINE),
        ]
        for name, message_mode, config_mode, stdout in cases:
            with self.subTest(name):
                self.write_message("notice")
                self.write_config([self.oid])
                os.chmod(self.message_file, message_mode)
                os.chmod(self.config_file, config_mode)
                result = self.run_case(name)
                self.assertRun(result, stdout)
                if config_mode == 0:
                    self.assertIn(b"Permission denied", result.stderr)

    def test_a_journal_it_may_not_read_is_refused_with_the_reason_not_as_damaged(self):
        server = OperatorServer(lambda index, raw: answer(200, reason="OK"))
        self.addCleanup(server.stop)
        self.write_message("notice")
        self.write_config([self.oid])
        journal_dir = os.path.join(self.dir, "journal")
        os.mkdir(journal_dir)
        if self.command_prefix:
            os.chown(journal_dir, self.UNPRIVILEGED, self.UNPRIVILEGED)
        # Were it read, its first line would make it a damaged journal, named by its line.
        journal = self.write(os.path.join(journal_dir,
                                          "notifier-00000001-20261216T100000.000Z.jsonl"),
                             "not a record\n")
        os.chmod(journal, 0)
        reason = f"cannot read journal {journal}: Permission denied"
        if self.command_prefix:
            # Root's, in the directory of the user who runs: the line says whose and the mend.
            owner = self.UNPRIVILEGED
            try:
                named = f"uid {owner} ({pwd.getpwuid(owner).pw_name})"
            except KeyError:
                named = f"uid {owner}"
            reason += (f": it belongs to uid 0 (root), not to {named}, who owns the directory and "
                       f"runs this; give it back (chown {owner}:{owner} {journal}), or remove it "
                       "while no run is under way")
        env = self.settings(NOTIFIER_STATUS_HOST=server.authority,
                            NOTIFIER_JOURNAL_DIR=journal_dir)

        result = self.run_case("journal unreadable", env=env)
        self.assertEqual((result.stdout, result.status), (b"", 65), result)
        self.assertEqual(result.stderr.decode(), f"notifier: {reason}; nothing was sent\n")
        self.assertEqual(server.requests, [], "no status request")

        check = self.run_case("journal unreadable, --check", "--check", env=env)
        self.assertEqual(check.status, 1, check)
        self.assertEqual(check.stdout.decode().splitlines()[-2],
                         f"journal: FAILED: {journal_dir} is writable and no run holds it; "
                         f"{reason}")


class MalformedSettingsTest(FileFaultCase):
    def test_each_malformed_setting_exits_2_naming_it_and_showing_no_secret(self):
        cases = {
            "NOTIFIER_STATUS_HOST": [
                None, "", "host/path", "user@host", "host?q", "host#f", "ho st", "host\r\nX: 1",
                "host:", "host:0", "host:65536", "host:+80", "host:-1", "host:8x", "host:80:90",
                "[::1", "[::1]x", "[not-an-address]:80", "[127.0.0.1]:80",
            ],
            "NOTIFIER_TOKEN_CACHE": ["host:abc", "host:99999", "[::1]:", "cache/x:11211"],
            "NOTIFIER_APP_ID": [
                None, "", "wx0123456789ABCDEF", "wx0123456789abcde", "wx0123456789abcdef0",
                "xx0123456789abcdef", "WX0123456789abcdef", "wx0123456789abcdeg",
            ],
            "NOTIFIER_WECHAT_API": [
                "http://api.example", "https://", "https://host/path", "https://user@host",
                "https://host:0", "api.example", "HTTPS://api.example",
            ],
            "NOTIFIER_IDENTIFIER_IV": [
                None, "", TEST_IV[:-1], TEST_IV + "0", "0x" + TEST_IV[2:],
                "g" + TEST_IV[1:], " " + TEST_IV[1:], "+" + TEST_IV[1:],
                # The key set as the IV by mistake: 32 characters, not hexadecimal.
                TEST_KEY,
            ],
            "NOTIFIER_STRICT_EXIT": ["2", "yes", " 1", "true"],
            "NOTIFIER_CONCURRENCY": ["0", "257", "x", "-1", "+8", "8 ", "1.5", "99999999999"],
            "NOTIFIER_RATE": ["0", "x", "-5", "2.5", "1000001", "10/s"],
        }
        self.write_config([self.oid])
        self.write_message("notice")
        for variable, values in cases.items():
            for value in values:
                with self.subTest(variable=variable, value=value):
                    name = f"{variable}={value!r}"
                    result = self.run_case(name, env=self.settings(**{variable: value}))
                    self.assertRun(result, b"", status=2)
                    self.assertEqual(result.stderr.count(b"\n"), 1, result)
                    self.assertTrue(result.stderr.startswith(f"notifier: {variable} ".encode()),
                                    result)
                    # The key and the IV never show, nor the malformed IV itself.
                    secrets = [TEST_KEY, TEST_IV]
                    if variable == "NOTIFIER_IDENTIFIER_IV" and value:
                        secrets.append(value)
                    self.assertNoSecrets(result, *secrets)


if __name__ == "__main__":
    unittest.main()
