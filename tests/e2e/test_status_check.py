"""The status check: the exact request the operator API server receives, how each kind of answer
and each kind of no answer shows on standard output, redirects, and the time limits."""

import re
import time
import unittest

from harness import TEST_KEY, NotifierTestCase, encipher, free_port
from standins.operator_server import (ENDLESS, SILENT, OperatorServer, UnansweringListener,
                                      answer)

DOWN = b"server is down or conf is incorrect!\n"
USER_AGENT = re.compile(rb"notifier/[0-9][0-9.]*")
RECIPIENTS = ["oFirstRecipient", "oSecondRecipient"]


def always(status, headers=(), reason="Reason"):
    return lambda index, raw: answer(status, headers, reason=reason)


class StatusCheckTest(NotifierTestCase):
    def setUp(self):
        super().setUp()
        self.oid = encipher(RECIPIENTS[0])
        self.write_message("notice")
        self.write_config([self.oid, encipher(RECIPIENTS[1])])

    def serve(self, respond, host="127.0.0.1"):
        server = OperatorServer(respond, host)
        self.addCleanup(server.stop)
        return server

    def run_against(self, authority, *args, timeout=60, **overrides):
        result = self.run_notifier(*args, timeout=timeout,
                                   env=self.settings(NOTIFIER_STATUS_HOST=authority, **overrides))
        self.assertNoSecrets(result, TEST_KEY, *RECIPIENTS)
        # A failure text names the server, never the request's query.
        self.assertNotIn(b"oid=", result.stderr)
        return result

    def expected_request(self, authority, target, referer=None):
        lines = [f"GET {target} HTTP/1.1", f"Host: {authority}", "User-Agent: UA"]
        if referer:
            lines.append(f"Referer: {referer}")
        lines += ["Accept-Encoding: gzip", "", ""]
        return "\r\n".join(lines).encode()

    def normalised(self, raw):
        return USER_AGENT.sub(b"UA", raw, count=1)

    def test_200_sends_the_exact_request_and_prints_only_the_code(self):
        server = self.serve(always(200, reason="OK"))
        result = self.run_against(server.authority)
        self.assertEqual(result.stdout, b"200\n", result)
        self.assertEqual(result.status, 0)
        self.assertEqual(len(server.requests), 1)
        self.assertEqual(self.normalised(server.requests[0]),
                         self.expected_request(server.authority, f"/user/update/?oid={self.oid}"))

    def test_any_other_code_prints_the_code_then_the_failure_message(self):
        server_codes = [201, 204, 300, 304, 308, 400, 404, 500, 503]
        for code in server_codes:
            with self.subTest(code=code):
                # 300 and 308 are not followed, even with a Location.
                server = self.serve(always(code, ["Location: /elsewhere"]))
                result = self.run_against(server.authority)
                self.assertEqual(result.stdout, f"{code}\n".encode() + DOWN, result)
                self.assertEqual(result.status, 0)
                self.assertEqual(len(server.requests), 1)
                strict = self.run_against(server.authority, NOTIFIER_STRICT_EXIT="1")
                self.assertEqual(strict.status, 1)

    def test_status_line_without_reason_phrase_counts_by_its_code(self):
        server = self.serve(always(200, reason=None))
        self.assertEqual(self.run_against(server.authority).stdout, b"200\n")

    def test_identifiers_go_into_the_query_as_they_stand_or_percent_encoded(self):
        upper = self.oid.upper()
        cases = [
            ("upper-case hex", upper, f"/user/update/?oid={upper}"),
            ("empty", "", "/user/update/?oid="),
            ("blank and hash", "ab cd#ef", "/user/update/?oid=ab%20cd%23ef"),
            ("header injection", "ab\r\nX-Injected: 1", "/user/update/?oid=ab%0D%0AX-Injected%3A%201"),
            ("path and parameters", "../x?y=1&z", "/user/update/?oid=..%2Fx%3Fy%3D1%26z"),
            ("outside ASCII", "é%", "/user/update/?oid=%C3%A9%25"),
        ]
        for name, oid, target in cases:
            with self.subTest(name):
                server = self.serve(always(404))
                self.write_config('{"Pid":[{"Oid":%s}]}' % __import__("json").dumps(oid))
                result = self.run_against(server.authority)
                self.assertEqual(result.stdout, b"404\n" + DOWN)
                self.assertEqual(self.normalised(server.requests[0]),
                                 self.expected_request(server.authority, target))

    def test_redirects_are_followed_with_referer_from_plain_http(self):
        for code in (301, 302, 303, 307):
            for absolute in (False, True):
                with self.subTest(code=code, absolute=absolute):
                    holder = {}

                    def respond(index, raw):
                        if index == 0:
                            base = f"http://{holder['authority']}" if absolute else ""
                            return answer(code, [f"Location: {base}/moved/here?x=1"])
                        return answer(200, reason="OK")

                    server = self.serve(respond)
                    holder["authority"] = server.authority
                    result = self.run_against(server.authority)
                    self.assertEqual(result.stdout, b"200\n", result)
                    self.assertEqual(len(server.requests), 2)
                    first_url = f"http://{server.authority}/user/update/?oid={self.oid}"
                    self.assertEqual(
                        self.normalised(server.requests[1]),
                        self.expected_request(server.authority, "/moved/here?x=1", first_url))

    def test_the_default_port_appears_nowhere_in_the_urls(self):
        # The operator wrote a host without a port: the URL, its Host header and the Referer of a
        # redirect carry the host alone, as a browser would write them for port 80.
        try:
            server = OperatorServer(
                lambda index, raw: answer(302, ["Location: /moved"]) if index == 0
                else answer(200, reason="OK"), port=80)
        except OSError as error:
            self.skipTest(f"port 80 on 127.0.0.1 cannot be bound here: {error}")
        self.addCleanup(server.stop)
        result = self.run_against("127.0.0.1")
        self.assertEqual(result.stdout, b"200\n", result)
        self.assertEqual(
            [self.normalised(r) for r in server.requests],
            [self.expected_request("127.0.0.1", f"/user/update/?oid={self.oid}"),
             self.expected_request("127.0.0.1", "/moved",
                                   f"http://127.0.0.1/user/update/?oid={self.oid}")])

    def test_redirect_to_another_server(self):
        target = self.serve(always(200, reason="OK"))
        origin = self.serve(always(302, [f"Location: http://{target.authority}/there"]))
        result = self.run_against(origin.authority)
        self.assertEqual(result.stdout, b"200\n", result)
        self.assertEqual(len(origin.requests), 1)
        self.assertEqual(
            self.normalised(target.requests[0]),
            self.expected_request(target.authority, "/there",
                                  f"http://{origin.authority}/user/update/?oid={self.oid}"))

    def test_tenth_redirect_answer_is_the_answer(self):
        server = self.serve(lambda index, raw: answer(302, [f"Location: /hop{index + 1}"]))
        result = self.run_against(server.authority)
        self.assertEqual(result.stdout, b"302\n" + DOWN)
        self.assertEqual(len(server.requests), 10)
        self.assertTrue(server.requests[9].startswith(b"GET /hop9 HTTP/1.1\r\n"))

    def test_redirects_that_cannot_be_followed_are_no_answer(self):
        cases = [
            ("no Location", []),
            ("empty Location", ["Location: "]),
            ("other scheme", ["Location: ftp://127.0.0.1/file"]),
            ("invalid", ["Location: http://[::1/x"]),
        ]
        for name, headers in cases:
            with self.subTest(name):
                server = self.serve(always(301, headers))
                result = self.run_against(server.authority)
                self.assertEqual(result.stdout, DOWN, result)
                self.assertEqual(len(server.requests), 1)
                self.assertRegex(result.stderr, rb"^notifier: status check of .*redirect 301")
                self.assertEqual(result.stderr.count(b"\n"), 1)

    def test_endless_body_is_never_read(self):
        server = self.serve(lambda index, raw: ENDLESS)
        result = self.run_against(server.authority, timeout=20)
        self.assertEqual(result.stdout, b"200\n")
        self.assertLess(result.seconds, 10)

    def test_no_answer_cases_print_the_failure_message_alone(self):
        listener = UnansweringListener()
        self.addCleanup(listener.close)
        cases = [
            # name, authority, (least, most) seconds
            ("nothing listening", f"127.0.0.1:{free_port()}", (0, 2)),
            ("unresolvable host", "host-that-does-not-exist.invalid", (0, 6)),
            ("connection attempts ignored", f"127.0.0.1:{listener.port}", (4.5, 7)),
        ]
        for name, authority, (least, most) in cases:
            with self.subTest(name):
                result = self.run_against(authority)
                self.assertEqual(result.stdout, DOWN, result)
                self.assertEqual(result.status, 0)
                self.assertGreaterEqual(result.seconds, least)
                self.assertLess(result.seconds, most)
                self.assertTrue(result.stderr.startswith(b"notifier: status check of "), result)
                strict = self.run_against(authority, NOTIFIER_STRICT_EXIT="1")
                self.assertEqual((strict.stdout, strict.status), (DOWN, 1))

    def test_server_that_never_sends_headers_is_given_up_after_30_seconds(self):
        server = self.serve(lambda index, raw: SILENT)
        result = self.run_against(server.authority, timeout=60)
        self.assertEqual(result.stdout, DOWN)
        self.assertGreaterEqual(result.seconds, 29)
        self.assertLess(result.seconds, 40)
        self.assertIn(b"within 30 s", result.stderr)

    def test_proxy_settings_in_the_environment_are_ignored(self):
        server = self.serve(always(200, reason="OK"))
        dead_proxy = f"http://127.0.0.1:{free_port()}"
        result = self.run_against(server.authority, http_proxy=dead_proxy, HTTP_PROXY=dead_proxy,
                                  ALL_PROXY=dead_proxy, all_proxy=dead_proxy)
        self.assertEqual(result.stdout, b"200\n", result)
        self.assertEqual(len(server.requests), 1)

    def test_ipv6_loopback_server(self):
        server = self.serve(always(200, reason="OK"), host="::1")
        result = self.run_against(server.authority)
        self.assertEqual(result.stdout, b"200\n", result)
        self.assertIn(f"Host: {server.authority}\r\n".encode(), server.requests[0])

    def test_no_request_when_the_key_is_unusable(self):
        server = self.serve(always(200, reason="OK"))
        result = self.run_against(server.authority, "x", "short")
        self.assertEqual(result.status, 255)
        time.sleep(0.2)
        self.assertEqual(server.requests, [])


if __name__ == "__main__":
    unittest.main()
