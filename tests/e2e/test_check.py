"""notifier --check, end to end: the real binary against a real memcached, the WeChat stand-in over
real TLS and the operator stand-in. A check reads the token cache once and connects to WeChat and
the operator server, but posts nothing and makes no status request; it never prints the key, the
token or an identifier."""

import fcntl
import json
import os
import unittest

from harness import TEST_APP_ID, TEST_KEY, NotifierTestCase, encipher, free_port
from standins.memcached import MemcachedServer
from standins.operator_server import OperatorServer, answer
from standins.proxy import TunnelProxy
from standins.tls import ScratchAuthority
from standins.wechat import WechatStandin

TOKEN = "TOKEN-check-0123456789abcdef"
# Shaped like real OpenIDs (28 letters, digits, - and _): the check judges the key by that shape.
RECIPIENTS = [name.ljust(28, "_") for name in
              ["oCheckRecipientOne", "oCheckRecipientTwo", "oCheckRecipientThree"]]


def setUpModule():
    global CA
    CA = ScratchAuthority()


def tearDownModule():
    CA.remove()
# What the operator server's line says of the run's status check, which the check does not make.
REDIRECTS = ("; a run's status check follows redirects (301, 302, 303, 307) to any host, 10 "
             "requests at most, and says where it ended")


class CheckTest(NotifierTestCase):
    def setUp(self):
        super().setUp()
        self.memcached = MemcachedServer(os.path.join(self.dir, "memcached.log"))
        self.addCleanup(self.memcached.stop)
        self.operator = OperatorServer(lambda index, raw: answer(200, reason="OK"))
        self.addCleanup(self.operator.stop)
        # WeChat's quota interface answers as for an account with most of the day's quota left.
        self.quota = {"errcode": 0, "errmsg": "ok",
                      "quota": {"daily_limit": 500000, "used": 1000, "remain": 499000}}
        self.wechat = WechatStandin(*CA.cert, [lambda request: (200, self.quota)] * 100)
        self.addCleanup(self.wechat.stop)

    def check(self, *args, **overrides):
        settings = {"NOTIFIER_STATUS_HOST": self.operator.authority,
                    "NOTIFIER_TOKEN_CACHE": self.memcached.address,
                    "NOTIFIER_WECHAT_API": self.wechat.url, "SSL_CERT_FILE": CA.cert_file}
        settings.update(overrides)
        reads_before = self.memcached.reads()
        self.wechat.requests.clear()
        result = self.run_notifier("--check", *args, env=self.settings(**settings))
        self.assertNoSecrets(result, TEST_KEY, TOKEN, *RECIPIENTS)
        # Nothing that a run would send: no message posted, at most one question of the quota, no
        # status request; at most one token read.
        quota_asked = [r for r in self.wechat.requests if r.path == "/cgi-bin/openapi/quota/get"]
        self.assertEqual(len(quota_asked), len(self.wechat.requests), "only the quota is asked")
        self.assertLessEqual(len(quota_asked), 1)
        for request in quota_asked:
            self.assertEqual((request.method, request.json()),
                             ("POST", {"cgi_path": "/cgi-bin/message/custom/send"}))
            self.assertEqual(request.token, TOKEN)
        self.assertEqual(self.operator.requests, [])
        self.assertLessEqual(self.memcached.reads() - reads_before, 1)
        return result

    def test_a_sound_deployment_passes_every_line(self):
        self.write_message("通知: the service restarts at 22:00\n")
        oids = [encipher(r) for r in RECIPIENTS]
        self.write_config(oids + [oids[0].upper()])
        self.memcached.set(TEST_APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))

        result = self.check()

        self.assertEqual((result.status, result.stderr), (0, b""), result)
        self.assertEqual(result.stdout.decode().splitlines(), [
            "settings: ok: 1 send at a time (NOTIFIER_CONCURRENCY), no rate limit "
            "(NOTIFIER_RATE)",
            "message file: ok: 38 bytes would be sent, well-formed UTF-8",
            "configuration: ok: 4 recipients, 1 is listed more than once",
            "identifier key: ok: 32 bytes (AES-256)",
            f"token cache: ok: {self.memcached.address} holds a token under {TEST_APP_ID}",
            f"WeChat: ok: TLS connection to {self.wechat.url}, certificate verified",
            "quota: ok: 499000 of 500000 customer-service messages left today, enough for the "
            "list's 4 recipients",
            f"operator server: ok: TCP connection to {self.operator.authority}{REDIRECTS}",
            "journal: ok: none kept (NOTIFIER_JOURNAL_DIR is not set)",
            "metrics: ok: none written (NOTIFIER_METRICS_FILE is not set)",
        ])
        self.assertEqual(self.memcached.retrievals(), [("gets", TEST_APP_ID)])

    def test_wechat_is_reached_through_the_proxy_as_a_run_reaches_it(self):
        proxy = TunnelProxy()
        self.addCleanup(proxy.stop)
        result = self.check(HTTP_PROXY=proxy.url)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[5], f"WeChat: ok: TLS connection to {self.wechat.url}, "
                                   "certificate verified")
        self.assertEqual(proxy.requests, [f"CONNECT 127.0.0.1:{self.wechat.port} HTTP/1.1"])

    def test_each_fault_fails_its_own_line_with_the_reason(self):
        self.write_message(b"cut in the middle \xe9\x80")
        oids = [encipher(r) for r in RECIPIENTS]
        self.write_config([oids[0], "xyz", oids[1], oids[1], "abc"])
        self.memcached.set(TEST_APP_ID, json.dumps({"value": TOKEN, "errmsg": "refresh: 40013"}))
        closed_port = free_port()

        # A key of 10 bytes on the command line, as a run would take it; WeChat's authority not
        # trusted; nothing listening at the operator's address.
        result = self.check("0123456789", SSL_CERT_FILE=None,
                            NOTIFIER_STATUS_HOST=f"127.0.0.1:{closed_port}",
                            NOTIFIER_CONCURRENCY="16", NOTIFIER_RATE="20")

        self.assertEqual((result.status, result.stderr), (1, b""), result)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[:5], [
            "settings: ok: 16 sends at once (NOTIFIER_CONCURRENCY), at most 20 started a second "
            "(NOTIFIER_RATE)",
            "message file: FAILED: 20 bytes would be sent, not well-formed UTF-8: each bad byte "
            "would arrive as U+FFFD",
            "configuration: FAILED: 5 recipients, 1 is listed more than once; not hexadecimal "
            "text of even length, so deciphered to NUL bytes: positions 2, 5",
            "identifier key: FAILED: 10 bytes; an AES key has 16, 24 or 32",
            f"token cache: FAILED: token cache {self.memcached.address}: the entry reports an "
            "error: refresh: 40013",
        ])
        self.assertTrue(lines[5].startswith(f"WeChat: FAILED: WeChat {self.wechat.url}: "), lines)
        # Which authorities were asked: with no SSL_CERT_FILE, the system's bundle.
        self.assertRegex(lines[5], r"certificate.*; WeChat's certificate is checked against the "
                                   r"system's bundle \(/[^)]+\)$")
        self.assertEqual(lines[6], "quota: FAILED: not asked: no access token (see the token "
                                   "cache line)")
        self.assertEqual(lines[7], f"operator server: FAILED: 127.0.0.1:{closed_port}: cannot "
                                   f"connect: 127.0.0.1:{closed_port}: Connection refused")
        self.assertEqual(len(lines), 10, lines)

    def test_every_fault_is_reported_in_one_pass_with_what_a_run_would_refuse(self):
        self.write_message("notice")
        self.write_config([encipher(r) for r in RECIPIENTS])
        self.memcached.set(TEST_APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))
        missing = os.path.join(self.dir, "missing")
        other_ca = ScratchAuthority()
        self.addCleanup(other_ca.remove)
        limited = ["sh", "-c", 'ulimit -n 200 && exec "$@"', "sh"]

        # A journal directory that is not there, a metrics file where no file can be made (not
        # even by root: below a plain file), 256 sends at once under a limit of 200 descriptors,
        # and WeChat's certificate checked against an authority that did not sign it.
        plain = self.write(os.path.join(self.dir, "plain"), "")
        result = self.run_notifier("--check", env=self.settings(
            NOTIFIER_STATUS_HOST=self.operator.authority,
            NOTIFIER_TOKEN_CACHE=self.memcached.address, NOTIFIER_WECHAT_API=self.wechat.url,
            SSL_CERT_FILE=other_ca.cert_file, NOTIFIER_CONCURRENCY="256",
            NOTIFIER_JOURNAL_DIR=missing, NOTIFIER_METRICS_FILE=f"{plain}/notifier.prom"),
            wrap=lambda argv: limited + argv)

        self.assertEqual((result.status, result.stderr), (1, b""), result)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 10, lines)
        self.assertEqual(lines[0], "settings: FAILED: 256 sends at once (NOTIFIER_CONCURRENCY), "
                                   "no rate limit (NOTIFIER_RATE); NOTIFIER_CONCURRENCY=256 needs "
                                   "290 open descriptors, but this process may open only 200 "
                                   "(ulimit -n); lower NOTIFIER_CONCURRENCY or raise the limit: "
                                   "a run would refuse to start")
        self.assertEqual(lines[1:5], [
            "message file: ok: 6 bytes would be sent, well-formed UTF-8",
            "configuration: ok: 3 recipients",
            "identifier key: ok: 32 bytes (AES-256)",
            f"token cache: ok: {self.memcached.address} holds a token under {TEST_APP_ID}",
        ])
        self.assertTrue(lines[5].endswith("; WeChat's certificate is checked against the bundle "
                                          f"in SSL_CERT_FILE ({other_ca.cert_file})"), lines[5])
        self.assertTrue(lines[5].startswith("WeChat: FAILED: "), lines[5])
        self.assertTrue(lines[6].startswith("quota: FAILED: "), lines[6])
        self.assertEqual(lines[7], f"operator server: ok: TCP connection to "
                                   f"{self.operator.authority}{REDIRECTS}")
        self.assertEqual(lines[8], f"journal: FAILED: NOTIFIER_JOURNAL_DIR must be a writable "
                                   f"directory: {missing} does not exist")
        self.assertTrue(lines[9].startswith(
            "metrics: FAILED: NOTIFIER_METRICS_FILE must be in a writable directory: "
            f"{plain} is not a directory"), lines[9])
        self.assertTrue(lines[9].endswith("; a run sends all the same and says at its end that "
                                          "the figures were not written"), lines[9])

        # The same limit with as many sends as fit, and a metrics file that can be written.
        metrics = os.path.join(self.dir, "notifier.prom")
        result = self.run_notifier("--check", env=self.settings(
            NOTIFIER_STATUS_HOST=self.operator.authority,
            NOTIFIER_TOKEN_CACHE=self.memcached.address, NOTIFIER_WECHAT_API=self.wechat.url,
            SSL_CERT_FILE=CA.cert_file, NOTIFIER_CONCURRENCY="166",
            NOTIFIER_METRICS_FILE=metrics), wrap=lambda argv: limited + argv)
        self.assertEqual(result.status, 0, result)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0], "settings: ok: 166 sends at once (NOTIFIER_CONCURRENCY), no "
                                   "rate limit (NOTIFIER_RATE)")
        self.assertEqual(lines[9], f"metrics: ok: {metrics} can be written (its directory takes "
                                   "a new file)")
        self.assertFalse(os.path.exists(metrics), "the check writes no figures")

    def test_likely_mistakes_fail_their_own_line(self):
        self.write_message("notice")
        oids = [encipher(r) for r in RECIPIENTS]
        forged = "refresh failed\r\noperator server: ok"
        cases = [
            ("an IV other than the list's", 3, oids, {"NOTIFIER_IDENTIFIER_IV": "ff" * 16}, None,
             "identifier key: FAILED: 32 bytes (AES-256); 3 of 3 identifiers do not decipher to "
             "the form of an OpenID (28 letters, digits, - or _): the key or IV is probably wrong"),
            ("an entry without an identifier", 2, '{"Pid":[null]}', {}, None,
             "configuration: FAILED: 1 recipient; empty, so posted to an empty recipient: "
             "position 1"),
            ("a plain token, not the entry's JSON", 4, oids, {}, "plain",
             "token cache: FAILED: token cache entry is not JSON: parse error at line 1, "
             "column 1: syntax error while parsing value - invalid literal; a run reads the "
             'entry as {"value": "<access token>", "errmsg": ""}'),
            ("an errmsg that would forge a line", 4, oids, {}, forged,
             f"token cache: FAILED: token cache {self.memcached.address}: the entry reports an "
             "error: refresh failed\\x0d\\x0aoperator server: ok"),
        ]
        for name, index, config, overrides, errmsg, line in cases:
            with self.subTest(name):
                self.write_config(config)
                self.memcached.set(TEST_APP_ID, TOKEN if errmsg == "plain" else
                                   json.dumps({"value": TOKEN, "errmsg": errmsg or ""}))
                result = self.check(**overrides)
                lines = result.stdout.decode().splitlines()
                self.assertEqual(result.status, 1, result)
                self.assertEqual(len(lines), 10, lines)
                self.assertEqual(lines[index], line)

    def test_the_journal_line_says_what_a_run_would_do_with_the_journals(self):
        journal_dir = os.path.join(self.dir, "journal")
        os.mkdir(journal_dir)
        self.write_message("notice")
        self.write_config([encipher(r) for r in RECIPIENTS])
        self.memcached.set(TEST_APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))
        writable = f"journal: ok: {journal_dir} is writable and no run holds it; "

        def journal_line(expected_status):
            result = self.check(NOTIFIER_JOURNAL_DIR=journal_dir)
            self.assertEqual(result.status, expected_status, result)
            return result.stdout.decode().splitlines()[8]

        self.assertEqual(journal_line(0),
                         writable + "none yet for this message and list; a run starts one")
        # The check only looks: no lock file, nothing, for a run of another user to trip on.
        self.assertEqual(os.listdir(journal_dir), [])
        # A run the status check refused started nobody: a run after it starts afresh.
        refusing = OperatorServer(lambda index, raw: answer(503))
        self.addCleanup(refusing.stop)
        run = self.run_notifier(env=self.settings(
            NOTIFIER_STATUS_HOST=refusing.authority, NOTIFIER_TOKEN_CACHE=self.memcached.address,
            NOTIFIER_WECHAT_API=self.wechat.url, NOTIFIER_JOURNAL_DIR=journal_dir))
        self.assertEqual(run.stdout, b"503\nserver is down or conf is incorrect!\n", run)
        [journal] = [os.path.join(journal_dir, f) for f in os.listdir(journal_dir)
                     if f.endswith(".jsonl")]
        self.assertEqual(journal_line(0),
                         writable + f"the newest for this message and list ({journal}): 0 "
                         "delivered, 0 failed, 3 not started; notifier --resume sends to 3 not "
                         "started; a plain run starts a new journal")
        # Killed with the first recipient in flight: a run would refuse it.
        with open(journal, encoding="utf-8") as f:
            header = f.readline()
        with open(journal, "w", encoding="utf-8") as f:
            f.write(header + json.dumps({"record": "started", "recipient": 1,
                                         "time": "2026-12-16T10:00:00.000Z"}) + "\n")
        self.assertEqual(journal_line(1),
                         f"journal: FAILED: {journal_dir} is writable and no run holds it; the "
                         f"newest for this message and list ({journal}): 0 delivered, 0 failed, "
                         "1 whose outcome is unknown, 2 not started; notifier --resume sends to 2 "
                         "not started; notifier --resume=unknown to 1 whose outcome is unknown, "
                         "who may get the notice twice; a plain run refuses until then, or "
                         "notifier --fresh starts anew")
        with open(os.path.join(journal_dir, "notifier.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertEqual(journal_line(1),
                             f"journal: FAILED: journal directory {journal_dir} is in use by "
                             "another run")

    def test_missing_files_and_entry(self):
        result = self.check()
        self.assertEqual(result.status, 1, result)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[1], f"message file: FAILED: cannot read {self.message_file}: "
                                   "No such file or directory: every recipient would get an "
                                   "empty message")
        self.assertEqual(lines[2], f"configuration: FAILED: not loaded: cannot read "
                                   f"{self.config_file}: No such file or directory")
        self.assertEqual(lines[4], f"token cache: FAILED: token cache {self.memcached.address}: "
                                   f"no entry under the key {TEST_APP_ID}")

    def test_the_quota_line_weighs_the_days_quota_against_the_list(self):
        self.write_message("notice")
        self.write_config([encipher(r) for r in RECIPIENTS])
        self.memcached.set(TEST_APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))
        cases = [
            ({"daily_limit": 500000, "used": 100, "remain": 499900}, 0,
             "quota: ok: 499900 of 500000 customer-service messages left today, enough for the "
             "list's 3 recipients"),
            ({"daily_limit": 500000, "used": 499998, "remain": 2}, 0,
             "quota: ok: 2 of 500000 customer-service messages left today; WARNING: 1 short of "
             "the list's 3 recipients, which would be refused"),
            ({"daily_limit": 500000, "used": 500000, "remain": 0}, 1,
             "quota: FAILED: 0 of 500000 customer-service messages left today: every post would "
             "be refused (errcode 45009) until the quota is back"),
        ]
        for quota, status, line in cases:
            with self.subTest(line):
                self.quota = {"errcode": 0, "errmsg": "ok", "quota": quota}
                result = self.check()
                self.assertEqual(result.status, status, result)
                self.assertEqual(result.stdout.decode().splitlines()[6], line)

    def test_the_quota_line_fails_when_wechat_refuses_the_token_as_every_post_would_be(self):
        self.write_message("notice")
        self.write_config([encipher(r) for r in RECIPIENTS])
        self.memcached.set(TEST_APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))
        keeper = "fix the process that keeps the token in the token cache"
        cases = [
            (40001, "invalid credential, access_token is invalid or not latest", 1,
             "access token is not valid", keeper),
            (40014, "invalid access_token", 1, "access token is not valid", keeper),
            (42001, "access_token expired", 1, "access token has expired", keeper),
            (40164, "invalid ip 203.0.113.7, not in whitelist", 1,
             "not on the account's IP allow list",
             "add this machine's outgoing address to the IP allow list"),
            # Said, not failed: the account may not use the quota interface, or WeChat was busy.
            (48001, "api unauthorized", 0, "the account lacks permission for this interface",
             "the day's quota cannot be read for this account"),
            (-1, "system error", 0, "WeChat was busy", "WARNING: the day's quota could not be "
             "read now"),
        ]
        for code, errmsg, status, meaning, then in cases:
            with self.subTest(errcode=code):
                self.quota = {"errcode": code, "errmsg": errmsg}
                result = self.check()
                self.assertEqual(result.status, status, result)
                line = result.stdout.decode().splitlines()[6]
                verdict = "FAILED" if status else "ok"
                self.assertTrue(line.startswith(f"quota: {verdict}: WeChat answered errcode "
                                                f"{code} ("), line)
                self.assertIn(meaning, line)
                self.assertIn(then, line)
                if status:
                    self.assertIn(f'errmsg "{errmsg}"', line)
                    self.assertIn("every post would be refused the same way", line)

    def test_unusable_settings_end_the_check_with_status_2(self):
        result = self.check(NOTIFIER_APP_ID=None)
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (2, b"settings: FAILED: NOTIFIER_APP_ID is not set\n", b""))
        self.assertEqual(self.memcached.reads(), 0)


if __name__ == "__main__":
    unittest.main()
