#!/usr/bin/env python3
"""The kill matrix: runs that are killed over and over and resumed each time must deliver the
notice to every recipient exactly once, but for those in flight at a kill (unknown: at most the
concurrency for each kill, each listed, never sent again), and skip nobody.

For each concurrency (default 1 and 16) and each signal (SIGKILL, then SIGTERM): a list of N
recipients (default 2,000) against a real memcached and a WeChat stand-in over TLS that answers
after a few milliseconds, and refuses one first post in fifty as busy (errcode -1, which a retry
may pass); `notifier` is started with a journal, signalled at a random moment, and `notifier
--resume` started again, --kills times (default 20). Between a signal and the next resume comes,
in turn, nothing, a `--resume` that the status check refuses (503), a `--retry-failed`, and a plain
run (which must refuse, exit 64, and send nothing). Then a last `--resume` and a last
`--retry-failed` run to the end. Every recipient but the unknown ones must end delivered, with
exactly one post that WeChat accepted. With SIGTERM every stop must come within 2 s of the signal
and leave nobody unknown. Prints the counts of each case and exits 1 when any case breaks a rule.
Not part of CI (a few minutes).

    scripts/kill_matrix.py [--binary build/notifier] [--recipients 2000] [--kills 20]
                           [--concurrency 1,16] [--latency-ms 5] [--seed N]
"""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import TEST_APP_ID, TEST_IV, TEST_KEY  # noqa: E402
from standins.memcached import MemcachedServer  # noqa: E402
from standins.operator_server import OperatorServer, answer  # noqa: E402
from standins.tls import ScratchAuthority  # noqa: E402
from standins.wechat import WechatStandin  # noqa: E402

TOKEN = "TOKEN-kill-matrix-0123456789"
STOP_WITHIN_SECONDS = 2.0
BUSY = (200, {"errcode": -1, "errmsg": "system busy"})
OK = (200, {"errcode": 0, "errmsg": "ok"})
# What comes between a signal and the next resume, in turn.
BETWEEN = ("nothing", "a resume refused by a 503", "a retry-failed", "a plain run")
UNKNOWN_LINE = re.compile(r"outcome unknown \(in flight when an earlier run was killed\), "
                          r"not sent again: recipients? ([0-9, ]+)")


def journal_states(directory):
    """Position -> the last record about it ("started", "delivered", "failed"), from the one
    journal in `directory`; a last line cut short by a kill is passed over, as notifier does."""
    names = [n for n in os.listdir(directory) if n.endswith(".jsonl")]
    if len(names) != 1:
        raise RuntimeError(f"{len(names)} journals in {directory}")
    states = {}
    with open(os.path.join(directory, names[0]), encoding="utf-8") as f:
        for line in f:
            if not line.endswith("\n"):
                break
            record = json.loads(line)
            if "recipient" in record:
                states[record["recipient"]] = record["record"]
    return states


class Case:
    def __init__(self, args, work, ca, memcached, operator, concurrency, stop_signal):
        self.args = args
        self.concurrency = concurrency
        self.signal = stop_signal
        self.operator = operator
        self.journal = tempfile.mkdtemp(prefix="journal-", dir=work)
        self.accepted = Counter()  # posts WeChat took, by recipient
        self.first_seen = set()
        self.wechat = WechatStandin(*ca.cert, [self.answer] * (args.recipients * 4),
                                    latency=args.latency_ms / 1000)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "NOTIFIER_MESSAGE_FILE": os.path.join(work, "message.txt"),
            "NOTIFIER_CONFIG_FILE": os.path.join(work, "conf.json"),
            "NOTIFIER_STATUS_HOST": operator.authority,
            "NOTIFIER_TOKEN_CACHE": memcached.address,
            "NOTIFIER_APP_ID": TEST_APP_ID,
            "NOTIFIER_WECHAT_API": self.wechat.url,
            "NOTIFIER_IDENTIFIER_KEY": TEST_KEY,
            "NOTIFIER_IDENTIFIER_IV": TEST_IV,
            "NOTIFIER_CONCURRENCY": str(concurrency),
            "NOTIFIER_JOURNAL_DIR": self.journal,
            "SSL_CERT_FILE": ca.cert_file,
        }
        self.faults = []
        self.unknown_by_kill = []
        self.stop_seconds = []
        self.listed = set()

    def answer(self, request):
        """One first post in fifty is refused as busy; every other post is taken."""
        try:
            openid = json.loads(request.body)["touser"]
        except ValueError:
            return OK
        first = openid not in self.first_seen
        self.first_seen.add(openid)
        if first and int(openid[-8:]) % 50 == 0:
            return BUSY
        self.accepted[openid] += 1
        return OK

    def between(self, kill):
        """Runs what comes between the signal `kill` and the next resume, noting its faults;
        returns the number of runs it made."""
        step = BETWEEN[kill % len(BETWEEN)]
        if step == "nothing":
            return 0
        posts = len(self.wechat.posts())
        if step == "a resume refused by a 503":
            self.operator.status = 503
            result = self.side_run("--resume")
            self.operator.status = 200
            if result.returncode != 0 or len(self.wechat.posts()) != posts:
                self.faults.append(f"{step}: exit {result.returncode}, "
                                   f"{len(self.wechat.posts()) - posts} posts")
        elif step == "a retry-failed":
            result = self.side_run("--retry-failed")
            if result.returncode not in (0, 66):
                self.faults.append(f"{step}: exit {result.returncode}")
        elif step == "a plain run":
            result = self.side_run()
            if result.returncode != 64 or len(self.wechat.posts()) != posts:
                self.faults.append(f"{step}: exit {result.returncode}, "
                                   f"{len(self.wechat.posts()) - posts} posts")
        return 1

    def side_run(self, *args):
        result = subprocess.run([self.args.binary, *args], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=600)
        self.note_listed(result.stderr)
        return result

    def run(self, rng, openids):
        n = len(openids)
        # The signals come at random points of the list's progress, told by the posts WeChat has
        # received so far, and at a random moment within a few milliseconds of each point.
        targets = sorted(rng.sample(range(1, n - self.concurrency), self.args.kills))
        runs = 0
        finished = False
        for kill, target in enumerate(targets):
            command = [self.args.binary] + (["--resume"] if kill > 0 else [])
            before = journal_states(self.journal) if kill > 0 else {}
            process = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            runs += 1
            # A signal is meant for a run under way: one that has not posted yet has not set up
            # its clean stop, and a signal ends it as it would any process.
            target = max(target, len(self.wechat.posts()) + 1)
            while len(self.wechat.posts()) < target and process.poll() is None:
                time.sleep(0.001)
            time.sleep(rng.uniform(0, 0.005))
            signalled = time.monotonic()
            process.send_signal(self.signal)
            _, err = process.communicate()
            self.note_listed(err)
            if self.signal == signal.SIGTERM:
                self.stop_seconds.append(time.monotonic() - signalled)
                if process.returncode not in (128 + signal.SIGTERM, 0):
                    self.faults.append(f"signal {kill + 1}: exit {process.returncode}: "
                                       f"{err.decode(errors='replace')[-200:]}")
            if process.returncode == 0:
                finished = True  # the list was done before the signal came
                break
            after = journal_states(self.journal)
            new_unknown = [p for p, s in after.items()
                           if s == "started" and before.get(p) != "started"]
            self.unknown_by_kill.append(len(new_unknown))
            runs += self.between(kill)
        for last in (["--resume"], ["--retry-failed"]):
            if finished and last == ["--resume"]:
                continue
            final = self.side_run(*last)
            runs += 1
            if final.returncode not in (0, 66):
                self.faults.append(f"last {last[0]}: exit {final.returncode}: "
                                   f"{final.stderr.decode(errors='replace')[-300:]}")
        self.check(openids, runs)

    def note_listed(self, stderr):
        for match in UNKNOWN_LINE.finditer(stderr.decode(errors="replace")):
            self.listed |= {int(p) for p in match.group(1).split(", ")}

    def check(self, openids, runs):
        states = journal_states(self.journal)
        posts = Counter()
        cut = 0
        for post in self.wechat.posts():
            # A kill in the middle of a post's body leaves the stand-in a part of it, which no
            # server would act on: it is no delivery.
            try:
                posts[json.loads(post.body)["touser"]] += 1
            except ValueError:
                cut += 1
        unknown = {p for p, s in states.items() if s == "started"}
        self.results = {"runs": runs, "posts": sum(posts.values()), "cut": cut,
                        "once": 0, "twice": 0, "skipped": 0, "unknown": len(unknown),
                        "busy": sum(posts.values()) - sum(self.accepted.values())}
        for position, openid in enumerate(openids, start=1):
            count = self.accepted[openid]
            self.results["once"] += count == 1
            self.results["twice"] += count > 1
            if position in unknown:
                if count > 1:
                    self.faults.append(f"recipient {position} (unknown) taken {count} times")
            elif states.get(position) != "delivered" or count != 1:
                self.results["skipped"] += count == 0
                self.faults.append(f"recipient {position}: {states.get(position, 'not started')}, "
                                   f"taken {count} times")
        if unknown - self.listed:
            self.faults.append(f"unknown but never listed: {sorted(unknown - self.listed)[:10]}")
        if self.unknown_by_kill and max(self.unknown_by_kill) > self.concurrency:
            self.faults.append(f"{max(self.unknown_by_kill)} unknown after one kill, more than "
                               f"the concurrency {self.concurrency}")
        if self.signal == signal.SIGTERM:
            if unknown:
                self.faults.append(f"{len(unknown)} unknown after clean stops")
            if self.stop_seconds and max(self.stop_seconds) > STOP_WITHIN_SECONDS:
                self.faults.append(f"a stop took {max(self.stop_seconds):.2f} s")

    def row(self):
        r = self.results
        kills = len(self.unknown_by_kill)
        stop = f"{max(self.stop_seconds):.2f}" if self.stop_seconds else "-"
        most = max(self.unknown_by_kill) if self.unknown_by_kill else 0
        verdict = "yes" if not self.faults else "NO"
        return (f"| {self.concurrency} | {signal.Signals(self.signal).name} | {kills} | "
                f"{r['runs']} | {r['posts']} | {r['busy']} | {r['cut']} | {r['once']} | "
                f"{r['unknown']} | {most} | {r['twice']} | {r['skipped']} | {stop} | {verdict} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "notifier"))
    parser.add_argument("--recipients", type=int, default=2000)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--concurrency", default="1,16")
    parser.add_argument("--latency-ms", type=float, default=5)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    encipher_binary = os.path.join(os.path.dirname(args.binary), "notifier-encipher")

    openids = [f"oKillMatrixRecipient{k:08d}" for k in range(1, args.recipients + 1)]
    cases = []
    with tempfile.TemporaryDirectory(prefix="notifier-kill-matrix-") as work:
        ca = ScratchAuthority()
        memcached = MemcachedServer(os.path.join(work, "memcached.log"), verbose=False)
        operator = OperatorServer(lambda index, raw: answer(operator.status))
        operator.status = 200
        try:
            memcached.set(TEST_APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))
            with open(os.path.join(work, "message.txt"), "w") as f:
                f.write("notice")
            config = subprocess.run([encipher_binary], input="\n".join(openids).encode(),
                                    env={"NOTIFIER_IDENTIFIER_KEY": TEST_KEY,
                                         "NOTIFIER_IDENTIFIER_IV": TEST_IV},
                                    capture_output=True, check=True).stdout
            with open(os.path.join(work, "conf.json"), "wb") as f:
                f.write(config)
            for concurrency in [int(c) for c in args.concurrency.split(",")]:
                for stop_signal in (signal.SIGKILL, signal.SIGTERM):
                    name = signal.Signals(stop_signal).name
                    print(f"concurrency {concurrency}, {name} ...", file=sys.stderr, flush=True)
                    case = Case(args, work, ca, memcached, operator, concurrency, stop_signal)
                    try:
                        case.run(rng, openids)
                    finally:
                        case.wechat.stop()
                    cases.append(case)
        finally:
            operator.stop()
            memcached.stop()
            ca.remove()

    print(f"kill matrix: {args.recipients} recipients, WeChat answering after "
          f"{args.latency_ms:g} ms, seed {seed}")
    print("| concurrency | signal | signals sent | runs | posts | refused as busy | posts cut short "
          "| recipients taken once | unknown at the end | most unknown after one kill | "
          "taken twice | skipped | slowest stop s | valid |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for case in cases:
        print(case.row())
    faults = [f"concurrency {c.concurrency}, {signal.Signals(c.signal).name}: {fault}"
              for c in cases for fault in c.faults]
    for fault in faults[:40]:
        print("  " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
