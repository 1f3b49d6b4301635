"""Shared pieces of the end-to-end tests: running the real binary with settings and fixture files
in a scratch directory, enciphering identifiers independently of the code under test (with the
openssl command), and finding free loopback ports."""

import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# Tests take these from here.
from standins import free_port, private_mount_unavailable  # noqa: F401

NOTIFIER_BIN = os.environ.get("NOTIFIER_BIN", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "notifier"))
ENCIPHER_BIN = os.environ.get("NOTIFIER_ENCIPHER_BIN", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "notifier-encipher"))

# A 32-byte key and an IV used throughout the tests; neither is used anywhere real.
TEST_KEY = "k3y-for-tests-only-0123456789abc"
TEST_IV = "00112233445566778899aabbccddeeff"
TEST_APP_ID = "wx0123456789abcdef"



def encipher(plain, key=TEST_KEY, iv=TEST_IV):
    """AES-CFB128 of `plain` (str or bytes) as lowercase hex, by the openssl command, so the
    program's deciphering is checked against an implementation that is not its own."""
    if isinstance(plain, str):
        plain = plain.encode()
    if isinstance(key, str):
        key = key.encode()
    cipher = {16: "aes-128-cfb", 24: "aes-192-cfb", 32: "aes-256-cfb"}[len(key)]
    if not plain:
        return ""
    out = subprocess.run(["openssl", "enc", "-" + cipher, "-K", key.hex(), "-iv", iv, "-nosalt"],
                         input=plain, capture_output=True, check=True).stdout
    return out.hex()


def decipher(hex_text, key=TEST_KEY, iv=TEST_IV):
    """The bytes that the openssl command deciphers from the hexadecimal text `hex_text`, the
    reverse of encipher."""
    if isinstance(key, str):
        key = key.encode()
    cipher = {16: "aes-128-cfb", 24: "aes-192-cfb", 32: "aes-256-cfb"}[len(key)]
    if not hex_text:
        return b""
    return subprocess.run(["openssl", "enc", "-d", "-" + cipher, "-K", key.hex(), "-iv", iv,
                           "-nosalt"],
                          input=bytes.fromhex(hex_text), capture_output=True, check=True).stdout


def epoch_of(journal_time):
    """Seconds since the epoch of a journal's time ("2026-12-16T10:00:00.123Z")."""
    parsed = datetime.datetime.strptime(journal_time, "%Y-%m-%dT%H:%M:%S.%fZ")
    return parsed.replace(tzinfo=datetime.timezone.utc).timestamp()


def print_observed_times(observed):
    """Prints (case, seconds) pairs to standard error, aligned: a module's record of how long each
    of its cases took, for a reader of its -v output."""
    if not observed:
        return
    width = max(len(name) for name, _ in observed)
    lines = [f"  {name:<{width}}  {seconds:8.3f} s" for name, seconds in observed]
    print("\nobserved times:\n" + "\n".join(lines), file=sys.stderr)


def config_json(oids):
    """The configuration file's text for these enciphered identifiers."""
    return json.dumps({"Pid": [{"Oid": oid} for oid in oids]})


class Result:
    def __init__(self, completed, seconds):
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.status = completed.returncode
        self.seconds = seconds

    def __repr__(self):
        return f"status={self.status} stdout={self.stdout!r} stderr={self.stderr!r}"


class NotifierTestCase(unittest.TestCase):
    """Gives each test a scratch directory and runs the binary with settings pointing into it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="notifier-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.message_file = os.path.join(self.dir, "test.txt")
        self.config_file = os.path.join(self.dir, "conf.json")

    def write(self, path, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(path, mode) as f:
            f.write(content)
        return path

    def write_message(self, content):
        return self.write(self.message_file, content)

    def write_config(self, oids_or_text):
        text = oids_or_text if isinstance(oids_or_text, (str, bytes)) else config_json(oids_or_text)
        return self.write(self.config_file, text)

    def settings(self, **overrides):
        """The environment of a run: a clean one, so nothing of the caller's leaks in."""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "NOTIFIER_MESSAGE_FILE": self.message_file,
            "NOTIFIER_CONFIG_FILE": self.config_file,
            "NOTIFIER_STATUS_HOST": f"127.0.0.1:{free_port()}",
            "NOTIFIER_TOKEN_CACHE": f"127.0.0.1:{free_port()}",
            "NOTIFIER_APP_ID": TEST_APP_ID,
            "NOTIFIER_WECHAT_API": f"https://127.0.0.1:{free_port()}",
            "NOTIFIER_IDENTIFIER_KEY": TEST_KEY,
            "NOTIFIER_IDENTIFIER_IV": TEST_IV,
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        for name, value in overrides.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def run_notifier(self, *args, env=None, timeout=60, wrap=None):
        """Runs the binary with `args`; `wrap`, when given, turns the command line into the one
        to run (one that runs it in another namespace, say)."""
        argv = [NOTIFIER_BIN, *args]
        started = time.monotonic()
        completed = subprocess.run(wrap(argv) if wrap else argv, env=env or self.settings(),
                                   capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return Result(completed, time.monotonic() - started)

    def assertNoSecrets(self, result, *secrets):
        """None of `secrets` (str or bytes) appears on standard output or standard error."""
        for secret in secrets:
            if isinstance(secret, str):
                secret = secret.encode()
            if not secret:
                continue
            self.assertNotIn(secret, result.stdout, "secret on standard output")
            self.assertNotIn(secret, result.stderr, "secret on standard error")


class ServedTestCase(NotifierTestCase):
    """A run's peers that every delivery test needs the same: a real memcached holding `token` (a
    class attribute) under the app id, without a command log, and an operator stand-in that
    answers the status check with 200; and a message file."""

    token = "TOKEN-served-0123456789abcdef"

    def setUp(self):
        super().setUp()
        # Imported here: the stand-ins import this module's free_port.
        from standins.memcached import MemcachedServer
        from standins.operator_server import OperatorServer, answer
        self.memcached = MemcachedServer(os.path.join(self.dir, "memcached.log"), verbose=False)
        self.addCleanup(self.memcached.stop)
        self.memcached.set(TEST_APP_ID, json.dumps({"value": self.token, "errmsg": ""}))
        self.operator = OperatorServer(lambda index, raw: answer(200, reason="OK"))
        self.addCleanup(self.operator.stop)
        self.write_message("notice")

