#!/usr/bin/env python3
"""Fuzzes the token read over the wire: the real binary against a memcached stand-in that answers
every "gets" with bytes made up from the protocol's pieces (value lines with keys of any length,
numbers around 2^32 and 2^64, data of the wrong length, error and version lines, random bytes) and
then closes, holds, resets or keeps sending. Each run has 40 recipients and a status server that
says 200; a run passes when it prints exactly "200" and exits 0 in time.

  scripts/fuzz_token_cache.py [--binary build/notifier] [--seconds 120] [--seed N]

Prints the runs and token reads made; exits 1 at the first run that fails, with its seed."""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import TEST_APP_ID, TEST_IV, TEST_KEY, encipher  # noqa: E402
from standins.operator_server import OperatorServer, answer  # noqa: E402
from standins.scripted import HOLD, NEXT, RESET, Endless, ScriptedServer  # noqa: E402

RECIPIENTS = 40
KEY = TEST_APP_ID.encode()
ENTRY = json.dumps({"value": "TOKEN"}).encode()


class Answers:
    def __init__(self, rng):
        self.rng = rng

    def number(self):
        return self.rng.choice([
            b"0", b"1", b"5", b"-1", b"+3", b" 3", b"", b"x", b"0x10", b"4294967295",
            b"4294967296", b"18446744073709551613", b"18446744073709551614",
            b"18446744073709551615", b"18446744073709551616", b"99999999999999999999999",
            str(len(ENTRY)).encode(), str(len(ENTRY) + 1).encode(), str(len(ENTRY) - 1).encode(),
            str(self.rng.randint(0, 70000)).encode()])

    def key(self):
        return self.rng.choice([
            KEY, KEY[:-1], KEY + b"x", b"", b"k" * self.rng.randint(0, 360),
            bytes(self.rng.randint(33, 126) for _ in range(self.rng.randint(1, 300)))])

    def line_end(self):
        return self.rng.choice([b"\r\n", b"\r\n", b"\n", b"\r", b""])

    def line(self):
        if self.rng.random() < 0.5:
            fields = [b"VALUE", self.key(), self.number(), self.number()]
            if self.rng.random() < 0.5:
                fields.append(self.number())
            if self.rng.random() < 0.2:
                fields = fields[:self.rng.randint(1, len(fields))]
            head = self.rng.choice([b" ", b" ", b"  ", b"\t"]).join(fields) + self.line_end()
            data = self.rng.choice([ENTRY, b"", b"x" * self.rng.randint(0, 2000), ENTRY + b"x"])
            return head + data + self.line_end()
        return self.rng.choice([
            b"END", b"ERROR", b"SERVER_ERROR", b"SERVER_ERROR out of memory", b"CLIENT_ERROR x",
            b"STAT x 1", b"ITEM x", b"VERSION", b"VERSION 1.2.3", b"VERSION x", b"OK", b"STORED",
            b"TOUCHED", b"DELETED", b"NOT_FOUND", b"EXISTS", b"123", b"99999999999999999999999",
            b"VALUE", bytes(self.rng.randrange(256) for _ in range(self.rng.randint(0, 400)))
        ]) + self.line_end()

    def __call__(self, index, request):
        steps = [b"".join(self.line() for _ in range(self.rng.randint(1, 4)))]
        ending = self.rng.random()
        if ending < 0.1:
            steps.append(HOLD)
        elif ending < 0.2:
            steps.append(RESET)
        elif ending < 0.25:
            steps.append(Endless(self.line()))
        elif ending < 0.5:
            steps.append(NEXT)
        return steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "notifier"))
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="notifier-wire-fuzz-")
    message = os.path.join(work, "message")
    config = os.path.join(work, "conf.json")
    with open(message, "w") as file:
        file.write("notice")
    with open(config, "w") as file:
        json.dump({"Pid": [{"Oid": encipher(f"o{n}")} for n in range(RECIPIENTS)]}, file)
    operator = OperatorServer(lambda index, raw: answer(200, reason="OK"))
    runs = 0
    end = time.time() + options.seconds
    try:
        while time.time() < end:
            seed = options.seed + runs
            cache = ScriptedServer(Answers(random.Random(seed)))
            env = dict(os.environ, NOTIFIER_MESSAGE_FILE=message, NOTIFIER_CONFIG_FILE=config,
                       NOTIFIER_STATUS_HOST=operator.authority,
                       NOTIFIER_TOKEN_CACHE=cache.authority, NOTIFIER_APP_ID=TEST_APP_ID,
                       NOTIFIER_WECHAT_API="https://127.0.0.1:1", NOTIFIER_IDENTIFIER_KEY=TEST_KEY,
                       NOTIFIER_IDENTIFIER_IV=TEST_IV)
            try:
                result = subprocess.run([options.binary], env=env, capture_output=True,
                                        timeout=60)
                failed = result.returncode != 0 or result.stdout != b"200\n"
                detail = f"exit status {result.returncode}, standard output {result.stdout!r}"
            except subprocess.TimeoutExpired:
                failed, detail = True, "no end within 60 s"
            finally:
                cache.stop()
            runs += 1
            if failed:
                print(f"run with seed {seed} failed: {detail}", file=sys.stderr)
                return 1
    finally:
        operator.stop()
    print(f"{runs} runs, {runs * RECIPIENTS} token reads, seeds {options.seed}.."
          f"{options.seed + runs - 1}: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
