"""A stand-in for WeChat's API server over real TLS: it records every request and answers with a
script of answers, one per request, then with errcode 0 (and a day's quota mostly left to the
quota interface's question, so that notifier --check passes against it)."""

import http.server
import json
import socket
import ssl
import threading
import time
import urllib.parse

from standins import StoppedOnExit

OK = (200, {"errcode": 0, "errmsg": "ok"})
QUOTA_PATH = "/cgi-bin/openapi/quota/get"
# The quota interface's answer, for an account with most of the day's customer-service messages
# left: what a stand-in with no scripted answers says to notifier --check.
QUOTA = (200, {"errcode": 0, "errmsg": "ok",
               "quota": {"daily_limit": 500000, "used": 1000, "remain": 499000}})


class Request:
    """One request as it arrived. `received` and `answered` are time.monotonic() values;
    `connection` names the TCP connection it came on (the client's port); `note` is whatever the
    stand-in's on_request hook returned for it."""

    def __init__(self, handler, body):
        self.method = handler.command
        self.target = handler.path
        parsed = urllib.parse.urlsplit(handler.path)
        self.path = parsed.path
        self.query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        self.raw_query = parsed.query
        self.version = handler.request_version
        self.headers = handler.headers
        self.body = body
        self.connection = handler.client_address[1]
        self.received = time.monotonic()
        self.answered = None
        self.note = None

    @property
    def token(self):
        return self.query.get("access_token", [None])[0]

    def json(self):
        return json.loads(self.body)


class WechatStandin(StoppedOnExit):
    """Serves https://host:port with the certificate `cert_file`/`key_file`. `answers` is the
    script: each item is (status, body) or (status, reason, body), body a dict (sent as JSON),
    str or bytes, or a callable taking the Request and returning such a tuple. `on_request`, when
    given, is called with each Request before it is answered and its result kept in
    Request.note. With `latency` (seconds), each answer goes out that long after its request
    came, as a distant server's would, without holding up the other connections. With
    `close_after` (a number of answers), each connection is closed silently, as servers and load
    balancers close idle kept connections, once it carried that many answers (with
    `close_notify`, after TLS's close_notify, as nginx closes an idle connection); with `closing`
    set, each answer says "Connection: close" and its connection ends, as a server going away
    would end them. `port`: the port to listen on, 0 for any free one."""

    def __init__(self, cert_file, key_file, answers=(), host="127.0.0.1", on_request=None,
                 latency=0.0, port=0, close_after=None, close_notify=False):
        self.requests = []
        self.close_after = close_after
        self.close_notify = close_notify
        self.closing = False
        self.handshake_failures = 0
        self._answers = list(answers)
        self._on_request = on_request
        self._on_post = None
        self._posts_seen = 0
        self.latency = latency
        self._lock = threading.Lock()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        self._server = _Server((host, port), _Handler, context, self)
        self.host = host
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def url(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"https://{host}:{self.port}"

    def posts(self):
        return [r for r in self.requests if r.method == "POST"]

    def on_post(self, count, action):
        """Calls `action` once, from the stand-in itself, as the `count`th post (counted from
        now) arrives and before it is answered: at that moment, whatever the speed of the
        machine, which a test that polls the posts could not be sure of."""
        with self._lock:
            self._posts_seen = 0
            self._on_post = (count, action)

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    def _answer_for(self, request):
        with self._lock:
            self.requests.append(request)
            hook = None
            if request.method == "POST" and self._on_post is not None:
                self._posts_seen += 1
                if self._posts_seen == self._on_post[0]:
                    hook, self._on_post = self._on_post[1], None
            if self._answers:
                answer = self._answers.pop(0)
            else:
                answer = QUOTA if request.path == QUOTA_PATH else OK
        if hook is not None:
            hook()
        if self._on_request is not None:
            request.note = self._on_request(request)
        if callable(answer):
            answer = answer(request)
        if len(answer) == 2:
            status, body = answer
            reason = None
        else:
            status, reason, body = answer
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        return status, reason, body


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Many connections may come at once; a short listen queue would drop their first attempts
    # and make the client wait a second for its retransmission.
    request_queue_size = 256

    def __init__(self, address, handler, context, standin):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self._context = context
        self.standin = standin
        super().__init__(address, handler)

    def get_request(self):
        sock, address = self.socket.accept()
        # The TLS session tickets, the headers and the body go out as separate small writes; without this
        # each would wait for the client's delayed acknowledgement.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake happens in the connection's own thread, at its first read.
        return self._context.wrap_socket(sock, server_side=True,
                                         do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        self.standin.handshake_failures += 1


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request(self, body)
        status, reason, answer = self.server.standin._answer_for(request)
        if self.server.standin.latency:
            time.sleep(self.server.standin.latency)
        standin = self.server.standin
        self.answers_here = getattr(self, "answers_here", 0) + 1
        closes = bool(standin.close_after) and self.answers_here % standin.close_after == 0
        if closes:
            # The answer is held back until the close, which sends it and the FIN together: the
            # connection is closed before the client can send anything more on it, however
            # busy the machine.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        self.send_response(status, reason)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(answer)))
        if standin.closing:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(answer)
        self.wfile.flush()
        request.answered = time.monotonic()
        if closes:
            # Closed at once, with nothing unread: whatever comes after is refused by the
            # kernel (a reset), as on a server that let an idle connection go.
            self.close_connection = True
            if standin.close_notify:
                # Sends close_notify and does not wait for the client's.
                self.connection.settimeout(0)
                try:
                    self.connection.unwrap()
                except (ssl.SSLError, OSError):
                    pass
            self.connection.close()

    do_POST = _handle
    do_GET = _handle
