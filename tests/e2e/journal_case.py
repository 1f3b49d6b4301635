"""What the end-to-end tests of runs with a journal share: a list of recipients shaped like
OpenIDs, a WeChat stand-in over real TLS with a throwaway authority, the journal directory, runs
in the background to signal, and the journal's records read back, never holding a secret."""

import json
import os
import signal
import subprocess
import threading
import time
from collections import Counter

import harness
from harness import TEST_KEY, ServedTestCase
from standins.tls import ScratchAuthority
from standins.wechat import WechatStandin

TOKEN = "TOKEN-journal-0123456789abcdef"


def recipients(n):
    return [f"oJournalRecipient{k:011d}" for k in range(1, n + 1)]


def touser(body):
    return json.loads(body)["touser"]


def delivered(wechat):
    """Whom the posts that arrived whole were for: a kill in the middle of a post's body leaves
    the stand-in a part of it, which no server would act on."""
    found = []
    for post in wechat.posts():
        try:
            found.append(touser(post.body))
        except ValueError:
            pass
    return found


class JournalTestCase(ServedTestCase):
    token = TOKEN

    @classmethod
    def setUpClass(cls):
        cls.ca = ScratchAuthority()

    @classmethod
    def tearDownClass(cls):
        cls.ca.remove()

    def setUp(self):
        super().setUp()
        self.journal_dir = os.path.join(self.dir, "journal")
        os.mkdir(self.journal_dir)
        self.recipients = []

    def listing(self, n):
        self.recipients = recipients(n)
        self.write_config([harness.encipher(r) for r in self.recipients])

    def wechat(self, latency=0.0, answers=()):
        server = WechatStandin(*self.ca.cert, answers, latency=latency)
        self.addCleanup(server.stop)
        self.wechat_url = server.url
        return server

    def env(self, **overrides):
        settings = {"NOTIFIER_STATUS_HOST": self.operator.authority,
                    "NOTIFIER_TOKEN_CACHE": self.memcached.address,
                    "NOTIFIER_WECHAT_API": self.wechat_url, "SSL_CERT_FILE": self.ca.cert_file,
                    "NOTIFIER_JOURNAL_DIR": self.journal_dir}
        settings.update(overrides)
        return self.settings(**settings)

    def run_checked(self, *args, **overrides):
        result = self.run_notifier(*args, env=self.env(**overrides), timeout=120)
        self.assertNoSecrets(result, TEST_KEY, TOKEN, *self.recipients)
        return result

    def start(self, *args, **overrides):
        return subprocess.Popen([harness.NOTIFIER_BIN, *args], env=self.env(**overrides),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def start_signalled(self, wechat, at_post, sig, *args, **overrides):
        """Starts a run as start does, and has `wechat` send it `sig` as the run's `at_post`th
        post arrives there, before that post is answered."""
        started = threading.Event()
        run = []

        def send():
            if started.wait(60):
                run[0].send_signal(sig)

        wechat.on_post(at_post, send)
        run.append(self.start(*args, **overrides))
        # A run left frozen or running by a failed test goes with it.
        self.addCleanup(lambda: run[0].poll() is None and (run[0].kill(), run[0].communicate()))
        started.set()
        return run[0]

    def stop(self, process, sig=signal.SIGTERM, timeout=30):
        """Signals `process`, waits for it, and returns (status, stdout, stderr, seconds from
        the signal to its end)."""
        process.send_signal(sig)
        signalled = time.monotonic()
        out, err = process.communicate(timeout=timeout)
        for secret in (TEST_KEY, TOKEN, *self.recipients):
            self.assertNotIn(secret.encode(), out + err)
        return process.returncode, out, err, time.monotonic() - signalled

    def ended(self, process, timeout=30):
        """Waits for `process`, signalled already, and returns (status, stdout, stderr)."""
        out, err = process.communicate(timeout=timeout)
        for secret in (TEST_KEY, TOKEN, *self.recipients):
            self.assertNotIn(secret.encode(), out + err)
        return process.returncode, out, err

    def frozen(self, process, seconds=30):
        """Waits until every thread of `process` is stopped by SIGSTOP."""
        tasks = f"/proc/{process.pid}/task"
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            states = []
            for task in os.listdir(tasks):
                try:
                    with open(f"{tasks}/{task}/stat") as f:
                        states.append(f.read().rsplit(")", 1)[1].split()[0])
                except FileNotFoundError:
                    pass  # a thread that ended meanwhile
            if all(state == "T" for state in states):
                return
            time.sleep(0.005)
        self.fail(f"process {process.pid} was not stopped")

    def journals(self):
        return sorted(os.path.join(self.journal_dir, f) for f in os.listdir(self.journal_dir)
                      if f.endswith(".jsonl"))

    def records(self, path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for secret in (TEST_KEY, TOKEN, *self.recipients):
            self.assertNotIn(secret, text, "a secret in the journal")
        return [json.loads(line) for line in text.splitlines()]

    def scripted(self, answer_for, latency=0.0):
        """A WeChat that answers each post as answer_for(index from 0, request) says, noting on
        each post whether WeChat took it ("taken": errcode 0) or not ("refused")."""
        state = {"index": 0}

        def next_answer(request):
            index = state["index"]
            state["index"] += 1
            return answer_for(index, request)

        wechat = self.wechat(latency=latency, answers=[next_answer] * 10000)
        original = wechat._answer_for

        def noted(request):
            status, reason, body = original(request)
            request.note = "taken" if json.loads(body).get("errcode") == 0 else "refused"
            return status, reason, body

        wechat._answer_for = noted
        return wechat

    def taken(self, wechat, since=0):
        """Whom WeChat took a post for (answered errcode 0), by the posts from `since` on."""
        return Counter(touser(p.body) for p in wechat.posts()[since:]
                       if p.note == "taken")

    def wait_for_posts(self, wechat, count, seconds=30):
        deadline = time.monotonic() + seconds
        while len(wechat.posts()) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertGreaterEqual(len(wechat.posts()), count, "the run did not get going")
