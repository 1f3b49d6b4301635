"""The delivery through WeChat: the real binary against a real memcached holding the token entry,
a WeChat stand-in over real TLS (its authority trusted through SSL_CERT_FILE) and the operator
stand-in answering the status check. Reads of the token cache are counted with memcached's own
statistics and log, posts and their timing by the WeChat stand-in."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import TEST_APP_ID, NotifierTestCase, encipher, free_port
from standins.memcached import MemcachedServer
from standins.operator_server import OperatorServer, answer
from standins.proxy import TunnelProxy
from standins.silent import SilentServer
from standins.tls import CertificateAuthority
from standins.wechat import WechatStandin

TOKEN = "TOKEN-first-0123456789+/=&?#"
TOKEN2 = "TOKEN-second-abcdefghijkl"
FFFD = "\ufffd"
SEND_PATH = "/cgi-bin/message/custom/send"
RECIPIENTS = ["oRecipientOne", "oRecipientTwo", "oRecipientThree"]


def expired(request=None):
    return (200, {"errcode": 42001, "errmsg": "access_token expired rid: x"})


def setUpModule():
    global PKI_DIR, CA, CERT, OTHER_CA, OTHER_HOST_CERT
    PKI_DIR = tempfile.mkdtemp(prefix="notifier-pki-")
    CA = CertificateAuthority(PKI_DIR)
    CERT = CA.issue("wechat-standin")
    OTHER_HOST_CERT = CA.issue("other-host", ["DNS:api.other.example"])
    OTHER_CA = CertificateAuthority(PKI_DIR, name="untrusted CA")


def tearDownModule():
    shutil.rmtree(PKI_DIR, ignore_errors=True)


def body_for(touser, content):
    return json.dumps({"touser": touser, "msgtype": "text", "text": {"content": content}},
                      ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


class DeliveryTestCase(NotifierTestCase):
    def setUp(self):
        super().setUp()
        self.memcached = MemcachedServer(os.path.join(self.dir, "memcached.log"))
        self.addCleanup(self.memcached.stop)
        self.operator = OperatorServer(lambda index, raw: answer(200, reason="OK"))
        self.addCleanup(self.operator.stop)
        self.put_token({"value": TOKEN, "errmsg": ""})
        self.write_message("notice")
        self.write_config([encipher(r) for r in RECIPIENTS])

    def put_token(self, entry):
        self.memcached.set(TEST_APP_ID, entry if isinstance(entry, str) else json.dumps(entry))

    def wechat(self, answers=(), cert=None, **kwargs):
        """A WeChat stand-in; each request notes how many token reads came before it."""
        cert_file, key_file = cert or CERT
        server = WechatStandin(cert_file, key_file, answers,
                               on_request=kwargs.pop("on_request", None) or
                               (lambda request: self.memcached.reads()), **kwargs)
        self.addCleanup(server.stop)
        return server

    def deliver(self, wechat_url, **overrides):
        settings = {"NOTIFIER_STATUS_HOST": self.operator.authority,
                    "NOTIFIER_TOKEN_CACHE": self.memcached.address,
                    "NOTIFIER_WECHAT_API": wechat_url,
                    "SSL_CERT_FILE": CA.cert_file}
        settings.update(overrides)
        result = self.run_notifier(env=self.settings(**settings))
        self.assertNoSecrets(result, TOKEN, TOKEN2, "access_token=", *RECIPIENTS)
        return result

    def failure_lines(self, result):
        return [line for line in result.stderr.decode().splitlines()
                if "not delivered" in line or "failed" in line]


class DeliveryTest(DeliveryTestCase):
    def test_three_recipients_in_order_one_read_then_one_post_each(self):
        message = "Service restored 服务已恢复\n"
        self.write_message(message)
        wechat = self.wechat()
        result = self.deliver(wechat.url, NOTIFIER_STRICT_EXIT="1")

        self.assertEqual(result.stdout, b"200\n", result)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(self.failure_lines(result), [])
        posts = wechat.posts()
        self.assertEqual([p.body for p in posts], [body_for(r, message) for r in RECIPIENTS])
        for post in posts:
            self.assertEqual((post.path, post.version), (SEND_PATH, "HTTP/1.1"))
            self.assertEqual(post.query, {"access_token": [TOKEN]})
            self.assertEqual(post.headers["Content-Type"], "application/json; charset=utf-8")
        # read, post, read, post...: each post follows exactly one more read.
        self.assertEqual([p.note for p in posts], [1, 2, 3])
        self.assertEqual(self.memcached.retrievals(), [("gets", TEST_APP_ID)] * 3)
        # One TLS connection serves every recipient, and nobody waits between them.
        self.assertEqual(len({p.connection for p in posts}), 1)
        for before, after in zip(posts, posts[1:]):
            self.assertLess(after.received - before.answered, 0.25)

    def test_without_the_opt_in_settings_a_run_sends_one_at_a_time_and_writes_no_file(self):
        # None of NOTIFIER_CONCURRENCY, NOTIFIER_RATE, NOTIFIER_JOURNAL_DIR, NOTIFIER_METRICS_FILE
        # is set. A WeChat that takes its time would show any overlap of two posts.
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed (scripts/install-deps.sh installs it)")
        wechat = self.wechat(latency=0.1)
        trace = os.path.join(self.dir, "files.trace")
        settings = {"NOTIFIER_STATUS_HOST": self.operator.authority,
                    "NOTIFIER_TOKEN_CACHE": self.memcached.address,
                    "NOTIFIER_WECHAT_API": wechat.url, "SSL_CERT_FILE": CA.cert_file}
        env = self.settings(**settings)
        # LeakSanitizer cannot run under a tracer, and a sanitizer build runs it by default,
        # ASAN_OPTIONS set or not; the other tests look for leaks. A build without the
        # sanitizers reads no such variable.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        for name in ("NOTIFIER_CONCURRENCY", "NOTIFIER_RATE", "NOTIFIER_JOURNAL_DIR",
                     "NOTIFIER_METRICS_FILE"):
            self.assertNotIn(name, env)
        result = self.run_notifier(env=env, wrap=lambda argv: [
            strace, "-f", "-qq", "-o", trace,
            "-e", "trace=open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2",
            *argv])
        self.assertEqual((result.stdout, result.stderr, result.status), (b"200\n", b"", 0))
        posts = wechat.posts()
        self.assertEqual([json.loads(p.body)["touser"] for p in posts], RECIPIENTS)
        for before, after in zip(posts, posts[1:]):
            self.assertGreaterEqual(after.received, before.answered, "two posts overlapped")
        self.assertEqual([p.note for p in posts], [1, 2, 3])
        with open(trace) as f:
            calls = f.read().splitlines()
        self.assertTrue(any("openat(" in call for call in calls), "the trace saw no call")
        written = [call for call in calls
                   if any(flag in call for flag in ("O_WRONLY", "O_RDWR", "O_CREAT"))
                   or any(call.split(None, 1)[-1].startswith(name)
                          for name in ("creat(", "mkdir", "rename"))]
        self.assertEqual(written, [], "a file opened for writing or made")

    def test_expired_token_is_read_again_and_posted_again_after_300_ms(self):
        def renew_token(request):
            self.put_token({"value": TOKEN2})
            return expired()

        wechat = self.wechat([renew_token])
        result = self.deliver(wechat.url)

        self.assertEqual(result.stdout, b"200\n")
        self.assertEqual(self.failure_lines(result), [])
        posts = wechat.posts()
        self.assertEqual(len(posts), 4)
        first, retry = posts[0], posts[1]
        self.assertEqual(first.body, retry.body)
        self.assertEqual(first.body, body_for(RECIPIENTS[0], "notice"))
        self.assertEqual([p.token for p in posts], [TOKEN, TOKEN2, TOKEN2, TOKEN2])
        self.assertEqual([p.note for p in posts], [1, 2, 3, 4])
        self.assertGreaterEqual(retry.received - first.answered, 0.3)
        self.assertEqual([json.loads(p.body)["touser"] for p in posts[2:]], RECIPIENTS[1:])

    def test_expired_twice_fails_that_recipient_and_the_next_follows(self):
        wechat = self.wechat([expired, expired])
        result = self.deliver(wechat.url, NOTIFIER_STRICT_EXIT="1")

        self.assertEqual(result.stdout, b"200\n")
        self.assertEqual(result.status, 1, "strict exit: a delivery failed")
        posts = wechat.posts()
        self.assertEqual([json.loads(p.body)["touser"] for p in posts],
                         [RECIPIENTS[0], RECIPIENTS[0], RECIPIENTS[1], RECIPIENTS[2]])
        self.assertEqual([p.note for p in posts], [1, 2, 3, 4])
        self.assertEqual(self.failure_lines(result), [
            "notifier: recipient 1: not delivered: errcode: 42001, errmsg: access_token expired "
            "rid: x (the access token had expired, and again after the one retry: the process "
            "that writes the token cache is not renewing it)",
            "notifier: 1 of 3 deliveries failed: 1 errcode 42001 (token expired); not the "
            "followers' fault: fix the process that writes the token cache: it does not renew "
            "the token in time",
        ])

    def test_answers_that_end_the_send_after_one_post(self):
        cases = [
            ("another errcode", (200, {"errcode": 40003, "errmsg": "invalid openid"}),
             "errcode: 40003, errmsg: invalid openid (not an OpenID of this account: a wrong "
             "identifier key or IV, or a list made for another account)",
             "errcode 40003 (not an OpenID of this account)"),
            ("errcode without errmsg", (200, {"errcode": -1}),
             "errcode: -1, errmsg:  (WeChat's system was busy; a later run may succeed)",
             "errcode -1 (WeChat busy)"),
            ("errmsg with a line end", (200, {"errcode": 1, "errmsg": "a\nnotifier: forged"}),
             "errcode: 1, errmsg: a\\x0anotifier: forged", "errcode 1"),
            ("HTTP 500 holding errcode 42001",
             (500, "Internal Server Error", {"errcode": 42001, "errmsg": "expired"}),
             "WeChat answered 500 Internal Server Error", "WeChat answered HTTP 500"),
            ("HTTP 302", (302, "Found", ""), "WeChat answered 302 Found",
             "WeChat answered HTTP 302"),
            ("not JSON", (200, "<html>busy</html>"), "WeChat's answer is not JSON",
             "WeChat's answer malformed"),
            ("errcode a string", (200, {"errcode": "42001"}), '"errcode" is not an integer',
             "WeChat's answer malformed"),
        ]
        for name, first_answer, failure, cause in cases:
            with self.subTest(name):
                reads_before = self.memcached.reads()
                wechat = self.wechat([first_answer])
                result = self.deliver(wechat.url)
                self.assertEqual(result.stdout, b"200\n")
                self.assertEqual(result.status, 0)
                posts = wechat.posts()
                self.assertEqual(len(posts), 3, "one post per recipient, no retry")
                self.assertEqual(self.memcached.reads() - reads_before, 3)
                self.assertLess(posts[1].received - posts[0].answered, 0.25, "no wait")
                lines = self.failure_lines(result)
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith("notifier: recipient 1: not delivered: "))
                self.assertIn(failure, lines[0])
                self.assertEqual(lines[1], f"notifier: 1 of 3 deliveries failed: 1 {cause}")

    def test_answers_that_count_as_accepted(self):
        # A null answer, or one without errcode, leaves the record's errcode at 0.
        long_tail = '{"errcode":0}' + " " * 300000 + "x"
        for body in ["null", "{}", '{"errcode":0} and then anything', '{"ErrCode":0}', long_tail]:
            with self.subTest(body[:40]):
                wechat = self.wechat([(200, body)])
                result = self.deliver(wechat.url)
                self.assertEqual(self.failure_lines(result), [])
                self.assertEqual(len(wechat.posts()), 3)

    def test_status_other_than_200_reads_no_token_and_posts_nothing(self):
        self.operator.respond = lambda index, raw: answer(404, reason="Not Found")
        wechat = self.wechat()
        result = self.deliver(wechat.url)
        self.assertEqual(result.stdout, b"404\nserver is down or conf is incorrect!\n")
        self.assertEqual(self.memcached.reads(), 0)
        self.assertEqual(wechat.requests, [])


class TokenCacheTest(DeliveryTestCase):
    def test_entries_that_give_no_token_post_nothing(self):
        cases = [
            ("errmsg beside a token", {"value": TOKEN, "errmsg": "refresh failed"},
             "refresh failed", "token writer reports an error"),
            ("errmsg alone", {"errmsg": "refresh failed"}, "refresh failed",
             "token writer reports an error"),
            ("value empty", {"value": "", "errmsg": ""}, "token is empty", "token is empty"),
            ("value absent", {"errmsg": ""}, "token is empty", "token is empty"),
            ("value null", {"value": None}, "token is empty", "token is empty"),
            ("errmsg absent, value null", {"value": None, "errmsg": None}, "token is empty",
             "token is empty"),
            ("not JSON", TOKEN, "token cache entry is not JSON", "token cache entry malformed"),
            ("a JSON string", json.dumps(TOKEN), "token cache entry is not a JSON object",
             "token cache entry malformed"),
            ("value a number", '{"value": 5}', '"value" is not a string',
             "token cache entry malformed"),
            ("no entry", None, f"no entry under the key {TEST_APP_ID}",
             "no entry in the token cache"),
        ]
        for name, entry, failure, cause in cases:
            with self.subTest(name):
                if entry is None:
                    self.memcached.delete(TEST_APP_ID)
                else:
                    self.put_token(entry)
                reads_before = self.memcached.reads()
                wechat = self.wechat()
                result = self.deliver(wechat.url)
                self.assertEqual(result.stdout, b"200\n")
                self.assertEqual(result.status, 0)
                self.assertEqual(wechat.requests, [])
                self.assertEqual(self.memcached.reads() - reads_before, 3, "one read each")
                lines = self.failure_lines(result)
                self.assertEqual(len(lines), 4, lines)
                for position, line in enumerate(lines[:3], start=1):
                    self.assertTrue(line.startswith(f"notifier: recipient {position}: not delivered: "),
                                    line)
                    self.assertIn(failure, line)
                self.assertEqual(lines[3], f"notifier: 3 of 3 deliveries failed: 3 {cause}")

    def test_no_server_or_one_that_never_answers_posts_nothing(self):
        silent = SilentServer()
        self.addCleanup(silent.stop)
        garbled = SilentServer(reply=b"HELLO THERE\r\n")
        self.addCleanup(garbled.stop)
        nowhere = f"127.0.0.1:{free_port()}"
        cases = [
            ("nothing listening", nowhere, f"cannot connect: {nowhere}: Connection refused"),
            ("never answers", f"127.0.0.1:{silent.port}", "no whole answer within 100 ms"),
            ("answers outside the protocol", f"127.0.0.1:{garbled.port}",
             "answer outside the protocol"),
        ]
        for name, address, failure in cases:
            with self.subTest(name):
                wechat = self.wechat()
                result = self.deliver(wechat.url, NOTIFIER_TOKEN_CACHE=address)
                self.assertEqual(result.stdout, b"200\n")
                self.assertEqual(result.status, 0)
                self.assertEqual(wechat.requests, [])
                lines = self.failure_lines(result)
                self.assertEqual(len(lines), 4, lines)
                self.assertIn(failure, lines[0])
                # Every read really asks the server and fails the same way: none fails at once on
                # what an earlier failure left behind.
                reasons = {line.split("not delivered: ", 1)[1] for line in lines[:3]}
                self.assertEqual(len(reasons), 1, lines)
                self.assertNotIn("no entry", lines[0])
                # 100 ms per wait, three recipients: far below a second or two.
                self.assertLess(result.seconds, 3)
        self.assertEqual((silent.accepted, garbled.accepted), (3, 3))


class MessageTextTest(DeliveryTestCase):
    def test_texts_reach_wechat_as_the_same_characters(self):
        cut = "a" * 498 + "通知"  # 504 bytes: the message file's 500 cut "通" after two bytes
        cases = [
            ("special characters", 'quote " backslash \\ line\nfeed\ttab <less> & 中文',
             'quote " backslash \\ line\nfeed\ttab <less> & 中文'),
            ("cut UTF-8 character", cut, "a" * 498 + FFFD + FFFD),
            ("empty", "", ""),
        ]
        for name, message, content in cases:
            with self.subTest(name):
                self.write_message(message)
                wechat = self.wechat()
                result = self.deliver(wechat.url)
                self.assertEqual(self.failure_lines(result), [])
                for post, recipient in zip(wechat.posts(), RECIPIENTS):
                    self.assertEqual(json.loads(post.body),
                                     {"touser": recipient, "msgtype": "text",
                                      "text": {"content": content}})
                    # Characters outside ASCII go as raw UTF-8, never as \\u escapes.
                    self.assertNotIn(b"\\u", post.body)

    def test_empty_and_malformed_recipients_are_sent_like_any_other(self):
        # Entries without an identifier give an empty one; "zz" deciphers to one NUL byte. Each is
        # posted, and named on standard error before anything is sent.
        self.write_config('{"Pid":[{"Oid":"%s"},{"Oid":""},null,{},{"Oid":"zz"}]}'
                          % encipher("oA"))
        wechat = self.wechat()
        result = self.deliver(wechat.url)
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertEqual([json.loads(p.body)["touser"] for p in wechat.posts()],
                         ["oA", "", "", "", "\0"])
        lines = result.stderr.decode().splitlines()
        self.assertEqual([line.split(":")[1] for line in lines[:4]],
                         [" recipient 5", " recipient 2", " recipient 3", " recipient 4"])
        self.assertIn("not hexadecimal text", lines[0])
        for line in lines[1:4]:
            self.assertIn("the enciphered identifier is empty", line)

    def test_a_message_file_that_gives_no_text_is_named_before_anything_is_sent(self):
        os.remove(self.message_file)
        wechat = self.wechat()
        result = self.deliver(wechat.url)
        self.assertEqual((result.stdout, result.status), (b"200\n", 0), result)
        self.assertEqual(result.stderr.decode(),
                         f"notifier: no message text: cannot read {self.message_file}: No such "
                         "file or directory; recipients are sent an empty text\n")
        self.assertEqual([json.loads(p.body)["text"]["content"] for p in wechat.posts()],
                         [""] * 3)
        strict = self.deliver(self.wechat().url, NOTIFIER_STRICT_EXIT="1")
        self.assertEqual((strict.stdout, strict.status), (b"200\n", 1), strict)


class OutputTest(DeliveryTestCase):
    """Standard streams that are closed, lead nowhere or cannot be written: the deliveries go on
    and nothing meant for them lands elsewhere."""

    def setUp(self):
        super().setUp()
        # The first recipient fails, so that a diagnostic is written during the deliveries.
        self.wechat_server = self.wechat([(200, {"errcode": 40003, "errmsg": "invalid openid"})])

    def settings_for_run(self, **overrides):
        return self.settings(NOTIFIER_STATUS_HOST=self.operator.authority,
                             NOTIFIER_TOKEN_CACHE=self.memcached.address,
                             NOTIFIER_WECHAT_API=self.wechat_server.url,
                             SSL_CERT_FILE=CA.cert_file, **overrides)

    def assertEveryRecipientPostedOnce(self):
        self.assertEqual([json.loads(p.body)["touser"] for p in self.wechat_server.posts()],
                         RECIPIENTS)
        self.assertEqual(self.memcached.retrievals(), [("gets", TEST_APP_ID)] * 3)

    def test_closed_standard_streams_take_nothing_meant_for_them(self):
        # As some cron set-ups and daemon wrappers start programs: 0, 1 and 2 closed. The files
        # and sockets the program opens must not take those numbers and receive its output.
        completed = subprocess.run(
            ["sh", "-c", 'exec "$0" <&- >&- 2>&-', harness.NOTIFIER_BIN],
            env=self.settings_for_run(), timeout=60)
        self.assertEqual(completed.returncode, 0)
        self.assertEveryRecipientPostedOnce()

    def test_a_reader_gone_from_standard_error_does_not_stop_the_deliveries(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            completed = subprocess.run([harness.NOTIFIER_BIN], env=self.settings_for_run(),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=writer, timeout=60)
        finally:
            os.close(writer)
        self.assertEqual((completed.returncode, completed.stdout), (0, b"200\n"))
        self.assertEveryRecipientPostedOnce()

    def test_standard_output_on_a_full_disk_is_reported_and_fails_a_strict_run(self):
        for strict, status in [("", 0), ("1", 1)]:
            with self.subTest(strict=strict):
                with open("/dev/full", "wb") as full:
                    completed = subprocess.run(
                        [harness.NOTIFIER_BIN], stdin=subprocess.DEVNULL, stdout=full,
                        stderr=subprocess.PIPE, timeout=60,
                        env=self.settings_for_run(NOTIFIER_STRICT_EXIT=strict))
                self.assertEqual(completed.returncode, status, completed)
                self.assertIn(b"notifier: cannot write standard output: No space left on device",
                              completed.stderr)


class TransportTest(DeliveryTestCase):
    def test_certificates_that_fail_verification_deliver_nothing(self):
        other_dir = os.path.join(self.dir, "hashed")
        os.mkdir(other_dir)
        shutil.copy(CA.cert_file, other_dir)
        subprocess.run(["openssl", "rehash", other_dir], check=True, capture_output=True)
        cases = [
            ("authority not trusted", CERT, {"SSL_CERT_FILE": OTHER_CA.cert_file}, False),
            ("system authorities only", CERT, {"SSL_CERT_FILE": None}, False),
            ("certificate for another host", OTHER_HOST_CERT, {}, False),
            ("authority in SSL_CERT_DIR", CERT,
             {"SSL_CERT_FILE": OTHER_CA.cert_file, "SSL_CERT_DIR": other_dir}, True),
        ]
        for name, cert, overrides, delivered in cases:
            with self.subTest(name):
                wechat = self.wechat(cert=cert)
                result = self.deliver(wechat.url, **overrides)
                self.assertEqual(result.stdout, b"200\n")
                self.assertEqual(result.status, 0)
                self.assertEqual(len(wechat.posts()), 3 if delivered else 0)
                if not delivered:
                    lines = self.failure_lines(result)
                    self.assertEqual(len(lines), 4, lines)
                    self.assertIn(f"WeChat {wechat.url}: ", lines[0])

    def test_wechat_unreachable_names_the_server_but_not_the_query(self):
        url = f"https://127.0.0.1:{free_port()}"
        result = self.deliver(url)
        self.assertEqual(result.stdout, b"200\n")
        lines = self.failure_lines(result)
        self.assertEqual(len(lines), 4, lines)
        self.assertIn(f"WeChat {url}: ", lines[0])
        self.assertNotIn(SEND_PATH, result.stderr.decode())

    def test_only_http_proxy_variables_route_through_a_proxy(self):
        cases = [
            ("HTTP_PROXY", {"HTTP_PROXY": "{proxy}"}, True),
            ("http_proxy", {"http_proxy": "{proxy}"}, True),
            ("upper case before lower case", {"HTTP_PROXY": "{proxy}", "http_proxy": "{dead}"},
             True),
            ("NO_PROXY exempts the host", {"HTTP_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1"},
             False),
            ("no_proxy exempts the host", {"http_proxy": "{proxy}", "no_proxy": "127.0.0.1"},
             False),
            ("NO_PROXY for another host", {"HTTP_PROXY": "{proxy}", "NO_PROXY": "other.example"},
             True),
            ("HTTPS_PROXY and ALL_PROXY have no effect",
             {"HTTPS_PROXY": "{dead}", "https_proxy": "{dead}", "ALL_PROXY": "{dead}",
              "all_proxy": "{dead}"}, False),
        ]
        dead = f"http://127.0.0.1:{free_port()}"
        for name, variables, proxied in cases:
            with self.subTest(name):
                proxy = TunnelProxy()
                self.addCleanup(proxy.stop)
                wechat = self.wechat()
                overrides = {k: v.format(proxy=proxy.url, dead=dead) for k, v in variables.items()}
                result = self.deliver(wechat.url, **overrides)
                self.assertEqual(self.failure_lines(result), [], result)
                self.assertEqual(len(wechat.posts()), 3)
                # One tunnel carries every post.
                expected = [f"CONNECT 127.0.0.1:{wechat.port} HTTP/1.1"] if proxied else []
                self.assertEqual(proxy.requests, expected)
                # The status check never goes through a proxy.
                self.assertEqual(len(self.operator.requests), 1)
                self.operator.requests.clear()

    def test_a_server_that_never_finishes_the_handshake_is_given_up_after_10_s(self):
        silent = SilentServer()
        self.addCleanup(silent.stop)
        self.write_config([encipher(RECIPIENTS[0])])
        result = self.deliver(f"https://127.0.0.1:{silent.port}")
        self.assertEqual(result.stdout, b"200\n")
        self.assertEqual(self.failure_lines(result), [
            f"notifier: recipient 1: not delivered: WeChat https://127.0.0.1:{silent.port}: "
            "TLS handshake not done within 10 s",
            "notifier: 1 of 1 delivery failed: 1 no TLS connection to WeChat",
        ])
        self.assertGreaterEqual(result.seconds, 10)
        self.assertLess(result.seconds, 15)


if __name__ == "__main__":
    unittest.main()
