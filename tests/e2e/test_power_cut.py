"""End-to-end: nothing goes out before it is on the disk. notifier runs with a journal, against a
real memcached and a WeChat stand-in over real TLS, with tests/e2e/shims/synced_shim.cpp preloaded:
it makes io_uring unavailable, as a kernel that refuses it does, so that every sync of the journal
is an fsync the shim sees end, and it notes when each ended and how much of the file it covered.
Each post that reaches WeChat must come after a sync whose bytes name its recipient (reserved or
started); and a power cut, played by killing the run as a post arrives and cutting its journal to
what the last sync covered, must leave the advised --resume posting to nobody who had the notice,
with at most twice the sends at once unknown."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from journal_case import JournalTestCase, delivered, touser

SHIM_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shims", "synced_shim.cpp")
AT_ONCE = 8


def syncs_of(report):
    """(ns, bytes covered) of each sync that ended, in order."""
    if not os.path.exists(report):
        return []
    with open(report) as f:
        return [tuple(int(x) for x in line.split()) for line in f if line.strip()]


def records_of(content):
    return [json.loads(line) for line in content.decode().splitlines()]


def named(records, position):
    """Whether the records name `position` as possibly sent by the segment they end in: reserved
    or started since the segment's run record."""
    found = False
    for record in records:
        kind = record["record"]
        if kind == "run":
            found = False
        elif kind == "started" and record["recipient"] == position:
            found = True
        elif kind == "reserved" and any(first <= position <= last
                                        for first, last in record["recipients"]):
            found = True
    return found


def unknown_after(records):
    """How many recipients the records leave unknown: started with no outcome, and, in a segment
    with no end record, reserved and not started (as the reader takes them)."""
    standing = {}
    reserved = set()
    ended = False

    def settle():
        for position in reserved:
            standing[position] = "started"
        reserved.clear()

    for record in records:
        kind = record["record"]
        if kind == "run":
            if not ended:
                settle()
            ended = False
        elif kind == "reserved":
            for first, last in record["recipients"]:
                reserved.update(range(first, last + 1))
        elif kind == "end":
            ended = True
            reserved.clear()
        elif kind == "not-sent":
            standing.pop(record["recipient"], None)
        else:
            standing[record["recipient"]] = kind
            reserved.discard(record["recipient"])
    if not ended:
        settle()
    return sum(1 for kind in standing.values() if kind == "started")


class PowerCutTest(JournalTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.shim_dir = tempfile.mkdtemp(prefix="notifier-synced-shim-")
        cls.shim = os.path.join(cls.shim_dir, "synced_shim.so")
        compiler = shutil.which("g++")
        cls.built = compiler is not None and subprocess.run(
            [compiler, "-O2", "-shared", "-fPIC", "-o", cls.shim, SHIM_SOURCE, "-ldl"],
            capture_output=True).returncode == 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shim_dir, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        if not self.built:
            self.skipTest("the shim could not be built (no g++?)")
        self.report = os.path.join(self.dir, "synced.txt")

    def shimmed(self):
        # A sanitizer build wants its runtime first among the libraries; the shim only wraps.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                      "verify_asan_link_order=0"]))
        return {"LD_PRELOAD": self.shim, "SYNCED_SHIM_REPORT": self.report,
                "SYNCED_SHIM_NO_IO_URING": "1", "ASAN_OPTIONS": asan,
                "NOTIFIER_CONCURRENCY": str(AT_ONCE)}

    def journal_bytes(self):
        (path,) = self.journals()
        with open(path, "rb") as f:
            return path, f.read()

    def test_every_post_comes_after_a_sync_that_names_its_recipient(self):
        self.listing(80)
        wechat = self.wechat(latency=0.05)
        result = self.run_checked(**self.shimmed())
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        _, content = self.journal_bytes()
        syncs = syncs_of(self.report)
        self.assertGreaterEqual(len(syncs), 3, "the header, a reservation, the end")
        posts = wechat.posts()
        self.assertEqual(sorted(delivered(wechat)), sorted(self.recipients))
        for post in posts:
            position = self.recipients.index(touser(post.body)) + 1
            arrived = int(post.received * 1e9)
            before = [size for ended, size in syncs if ended < arrived]
            self.assertTrue(before, f"recipient {position} posted before any sync")
            self.assertTrue(named(records_of(content[:before[-1]]), position),
                            f"recipient {position} arrived before a sync named it")

    def test_after_a_power_cut_the_advised_resume_posts_to_nobody_who_had_the_notice(self):
        self.listing(120)
        state = {"process": None, "cut": None, "posts": 0}
        lock = threading.Lock()

        def cut_the_power(request):
            with lock:
                state["posts"] += 1
                if state["posts"] == 40 and state["process"] is not None:
                    state["process"].send_signal(signal.SIGKILL)
                    state["cut"] = int(time.monotonic() * 1e9)

        wechat = self.wechat(latency=0.05)
        wechat._on_request = cut_the_power
        with lock:
            state["process"] = self.start(**self.shimmed())
        state["process"].communicate(timeout=60)
        self.assertEqual(state["process"].returncode, -signal.SIGKILL)
        had_notice = set(delivered(wechat))
        self.assertGreaterEqual(len(had_notice), 40)

        # The disk keeps what the last sync before the cut covered, and nothing after it.
        path, content = self.journal_bytes()
        kept = [size for ended, size in syncs_of(self.report) if ended < state["cut"]][-1]
        with open(path, "r+b") as f:
            f.truncate(kept)
        self.assertLessEqual(unknown_after(records_of(content[:kept])), 2 * AT_ONCE)

        # The run with no flag says what to do; the command it names posts to none of them.
        wechat._on_request = None
        refused = self.run_checked(NOTIFIER_CONCURRENCY=str(AT_ONCE))
        self.assertNotEqual(refused.status, 0, refused)
        self.assertIn(b"notifier --resume ", refused.stderr)
        before = len(wechat.posts())
        resumed = self.run_checked("--resume", NOTIFIER_CONCURRENCY=str(AT_ONCE))
        self.assertEqual((resumed.stdout, resumed.status), (b"200\n", 0), resumed)
        again = [touser(p.body) for p in wechat.posts()[before:]]
        self.assertTrue(again, "the resume sent to those not reached")
        self.assertEqual(set(again) & had_notice, set(), "a follower got the notice twice")
        # Everyone is reached once, but those the cut left unknown.
        reached = had_notice | set(again)
        self.assertLessEqual(len(self.recipients) - len(reached), 2 * AT_ONCE)


if __name__ == "__main__":
    unittest.main()
