"""The benchmark of notifier's main job; see README.md. Starts nginx (the operator API server's
status URL over HTTP, and WeChat's send endpoint over TLS with a throwaway authority) and a real
memcached on free loopback ports, measures this machine's floor for the same sequential work,
runs notifier for each N under /usr/bin/time -v, checks that the run really did the work, and
prints a table. Everything started here is stopped here, by process id."""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from standins import free_port  # noqa: E402
from standins.memcached import MemcachedServer  # noqa: E402
from standins.tls import CertificateAuthority  # noqa: E402

APP_ID = "wx0123456789abcdef"
TOKEN = "BENCH-token-0123456789abcdefghijklmnopqrstuvwxyz"
KEY = "bench-key-not-used-anywhere-0123"  # 32 bytes
IV = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
MESSAGE = "系统通知：今晚 22:00 至 23:00 维护，期间服务暂停。Maintenance tonight 22:00-23:00."
SEND_PATH = "/cgi-bin/message/custom/send"
FLOOR_GETS = 20000
FLOOR_POST_SECONDS = 3
EMPTY_RUNS = 40
PREPARATION_RUNS = 5
# The authorities a deployment trusts unless told otherwise (Debian's ca-certificates).
SYSTEM_AUTHORITIES = "/etc/ssl/certs/ca-certificates.crt"
# The rows with sends at once, at WeChat's answer time CONCURRENCY_LATENCY_MS: (C, N, whether the
# program trusts the system's authorities as a deployment does, or the bench's alone). One after
# the other is 50 s for 1,000 recipients already.
CONCURRENCY_LATENCY_MS = 50
BENCH_CA, SYSTEM_CAS = False, True
CONCURRENCY_ROWS = [(1, 1000, BENCH_CA), (8, 10000, BENCH_CA), (32, 10000, BENCH_CA),
                    (128, 10000, BENCH_CA), (32, 10000, SYSTEM_CAS), (128, 10000, SYSTEM_CAS)]
# The other programs' quoted figures are at N = 2,000: ours at the same N beside them.
SCALE_ROWS = [(32, 2000, BENCH_CA), (128, 2000, BENCH_CA), (32, 2000, SYSTEM_CAS),
              (128, 2000, SYSTEM_CAS)]
# Wall time within factor x N x D / C + the preparation, at N = WALL_TARGET_N, by C.
WALL_TARGETS = {32: 1.10, 128: 1.25}
WALL_TARGET_N = 10000
# Peak RSS at the largest C of WALL_TARGETS within C = 1's + this.
RSS_TARGET_MIB = 64
# At D = 0: CPU per recipient at this C against C = 1, and C = 1 against the program from before
# sends at once; alternated rounds (more at 1,000, where /usr/bin/time's 10 ms steps weigh more).
CPU_TARGET_C = 32
ALTERNATED_ROUNDS = {10000: 5, 1000: 7}
# Other programs doing the same job at D = 50 ms, N = 2,000 with the same limit of sends in
# flight, as quoted to us: wall / (N x D / C) at C = 32 and at C = 128, CPU ms a recipient.
QUOTED = [("Python asyncio + aiohttp script", 1.5, 5.4, 1.4),
          ("Go program on net/http", 1.12, 1.36, 0.4)]

# Rows beside the Go peer (--peer-rows): (N, D ms, T ms, C), T the token cache's distance, added
# to every token read by delay_proxy.cpp. Both programs keep up to C sends in flight
# (NOTIFIER_CONCURRENCY, PEER_CONCURRENCY).
NOTIFIER, GO_PEER = "notifier", "Go peer"
PEER_ROWS = [(20000, 100, 0, 128), (20000, 100, 0, 256), (20000, 100, 1, 128),
             (20000, 100, 5, 128), (2000, 50, 0, 32), (2000, 50, 0, 128), (2000, 50, 0, 256)]
# Alternated rounds of a row, by its N: a long row once each, a short one (0.4 to 3 s) five times,
# its figures the medians.
PEER_ROUNDS = {20000: 1, 2000: 5}
# notifier's wall / (N x (D + T) / C) at most, by row; in the rows of BELOW_GO also below the Go
# peer's.
RATIO_TARGETS = {(20000, 100, 0, 128): 1.04, (20000, 100, 0, 256): 1.06,
                 (20000, 100, 1, 128): 1.08, (20000, 100, 5, 128): 1.08,
                 (2000, 50, 0, 256): 1.5}
BELOW_GO = {(20000, 100, 0, 128), (20000, 100, 0, 256)}
# At this C: notifier's CPU per recipient at most this times the Go peer's in the same row, and its
# peak RSS at most this many MiB.
PEER_TOP_C = 256
CPU_VERSUS_GO = 0.6
PEER_RSS_MIB = 40
# The program may keep a small pool of token cache connections; through the proxy memcached sees
# one for each of the program's.
MOST_CACHE_CONNECTIONS = 8
# A run still going after RUN_LIMIT_S + RUN_LIMIT_FACTOR x N x (D + T + 1 ms) / C is killed and
# counts as invalid: generous for a program that keeps at most one token read under way, short
# enough that a program that never ends costs a few minutes, not the whole benchmark.
RUN_LIMIT_S = 60
RUN_LIMIT_FACTOR = 20
# Gets of the token that measure what one read through each proxy costs at the least.
PROXY_FLOOR_GETS = 200
# C = 1 against an earlier revision (--c1-paired): N, D = 0, rounds, and the most the median of the
# paired ratios (this build / that revision) may be, for wall time and CPU per recipient.
THIS_BUILD = "this build"
C1_PAIRED_N = 10000
C1_PAIRED_ROUNDS = 5
C1_PAIRED_TARGET = 1.03
# Where C = 256 spends its first second (--first-second): (N, D ms, T ms, C), and the slices.
FIRST_SECOND_ROW = (2000, 50, 0, 256)
SLICE_MS = 100
SLICES = 10


NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
worker_rlimit_nofile 4096;
# Each post under way holds a client connection and, behind it, an upstream one: room for the
# program's most sends at once (256), the floor's and the status check's.
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}/nginx-body;
  proxy_temp_path {dir}/nginx-proxy;
  fastcgi_temp_path {dir}/nginx-fastcgi;
  uwsgi_temp_path {dir}/nginx-uwsgi;
  scgi_temp_path {dir}/nginx-scgi;
  # Every request of the run on one connection, however many there are.
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  # $request_body holds a body that nginx has read into memory for a proxied request.
  client_body_buffer_size 64k;
{session_cache}
  # $connection_time: how long the connection had been open (from its accept) when the request was
  # logged, which dates its opening; $ssl_session_reused: "r" when its TLS session was resumed.
  log_format bench escape=json
    '{{"connection":$connection,"msec":$msec,"request_time":$request_time,"status":$status,'
    '"method":"$request_method","uri":"$request_uri","body":"$request_body",'
    '"connection_time":$connection_time,"reused":"$ssl_session_reused"}}';

  # WeChat's answer to every post, behind the TLS endpoint: proxying to it is what makes nginx
  # read each body, so that the access log can hold it. With no answer time nginx answers itself;
  # otherwise bench/answer.py does, that long after each request came.
  server {{
    listen unix:{dir}/answer.sock;
    location / {{
      default_type application/json;
      return 200 '{{"errcode":0,"errmsg":"ok"}}';
    }}
  }}
{upstreams}
  # The operator API server's status URL.
  server {{
    listen 127.0.0.1:{status_port};
    access_log {dir}/status.log bench;
    location = /user/update/ {{
      default_type text/plain;
      return 200 'up';
    }}
  }}
{endpoints}
}}
"""

# A client may resume a TLS session of an earlier connection (an abbreviated handshake), as it may
# with a public HTTPS server. Without a session cache nginx refuses every resumption, which is how
# the benchmark ran before (--no-tls-resumption).
NGINX_SESSION_CACHE = """  ssl_session_cache shared:bench_tls:16m;
  ssl_session_timeout 300s;"""

# The answering server for one answer time. Requests that wait for their answers at once each
# hold an upstream connection: as many are kept idle as there may be posts under way, and none is
# closed for its age or its count, so that a run never pays for nginx reconnecting.
NGINX_UPSTREAM = """
  upstream {name} {{
    server unix:{socket};
    keepalive 512;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
  }}
"""

# WeChat's send endpoint for one answer time: the program's port, logged; the floor's, the same
# but not logged.
NGINX_ENDPOINT = """
  server {{
    listen 127.0.0.1:{port} ssl;
    listen 127.0.0.1:{floor_port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {cert_key};
    set $log_it 0;
    if ($server_port = {port}) {{ set $log_it 1; }}
    access_log {dir}/posts.log bench if=$log_it;
    location = {send_path} {{
      proxy_pass http://{upstream};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
"""


class Endpoint:
    """WeChat's send endpoint answering `latency_ms` after each post: its logged port, its floor
    port, and the nginx upstream that answers."""

    def __init__(self, latency_ms, work):
        self.latency_ms = latency_ms
        self.port, self.floor_port = free_port(), free_port()
        self.upstream = "answer" if latency_ms == 0 else f"answer_{latency_ms}ms"
        self.socket = os.path.join(work, f"{self.upstream}.sock")


def wait_listening(port, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} ended with status {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{process.args[0]} does not listen on {port}")


def stop(process):
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()


def openids(n):
    return [f"oBenchRecipient{i:013d}" for i in range(n)]


def body_for(openid):
    return json.dumps({"touser": openid, "msgtype": "text", "text": {"content": MESSAGE}},
                      ensure_ascii=False, separators=(",", ":")) + "\n"


def read_log(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def time_v(path):
    """Wall seconds, CPU seconds and peak resident kB from /usr/bin/time -v's report."""
    fields = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.strip().rpartition(": ")
            fields[name] = value
    wall_text = fields["Elapsed (wall clock) time (h:mm:ss or m:ss)"]
    wall = 0.0
    for part in wall_text.split(":"):
        wall = wall * 60 + float(part)
    user, system = float(fields["User time (seconds)"]), float(fields["System time (seconds)"])
    return wall, user, system, int(fields["Maximum resident set size (kbytes)"])


class StatusRecorder:
    """An operator API server that notes when each request's first byte arrives and answers 503,
    so that the run ends right after its status check: the time from the program's start to that
    arrival is the preparation (reading the configuration and deciphering every identifier)."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.requests = []  # (monotonic seconds of the first byte, request head)
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            with connection:
                connection.settimeout(10)
                first = connection.recv(65536)
                arrived = time.monotonic()
                head = first
                while b"\r\n\r\n" not in head:
                    more = connection.recv(65536)
                    if not more:
                        break
                    head += more
                self.requests.append((arrived, head))
                connection.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                   b"Connection: close\r\n\r\n")

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


def cpu_seconds(pid):
    """User plus system CPU seconds that process `pid` has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_timed(command, env, time_file):
    """Runs `command` under /usr/bin/time -v; returns (monotonic start, completed process)."""
    started = time.monotonic()
    completed = subprocess.run(["/usr/bin/time", "-v", "-o", time_file, *command], env=env,
                               stdin=subprocess.DEVNULL, capture_output=True)
    return started, completed


def run_limited(command, env, seconds):
    """Runs `command` (/usr/bin/time and the program under it) in a process group of its own,
    which is killed whole when it runs past `seconds` or the benchmark is interrupted, so that a
    program that never ends holds up no other row. The completed process, its returncode None
    when it was killed."""
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=seconds)
        return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        return subprocess.CompletedProcess(command, None, stdout, stderr)
    except BaseException:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise


def wait_socket(path, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[1]} ended with status {process.returncode}")
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(path)
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{process.args[1]} does not listen on {path}")


class DelayProxy:
    """delay_proxy.cpp in front of memcached: every answer reaches the program `delay_ms` after
    memcached sent it."""

    def __init__(self, binary, memcached_port, delay_ms):
        self.delay_ms = delay_ms
        self.port = free_port()
        self.process = subprocess.Popen(
            [binary, str(self.port), "127.0.0.1", str(memcached_port), str(delay_ms)],
            stdin=subprocess.DEVNULL)
        wait_listening(self.port, self.process)


class Bench:
    def __init__(self, args, work, latencies, delays=()):
        self.args = args
        self.work = work
        self.nginx = None
        self.memcached = None
        self.answerers = []
        self.proxies = {}
        # Whatever was started before a failure is stopped again.
        try:
            self.start(latencies)
            for delay_ms in sorted(set(delays) - {0}):
                self.proxies[delay_ms] = DelayProxy(self.args.delay_proxy, self.memcached.port,
                                                    delay_ms)
        except BaseException:
            self.stop()
            raise

    def start(self, latencies):
        ca = CertificateAuthority(self.work, name="bench CA")
        self.ca_file = ca.cert_file
        # What a deployment trusts: the system's authorities, here with the bench's among them.
        self.bundle_file = os.path.join(self.work, "system-and-bench-ca.pem")
        with open(SYSTEM_AUTHORITIES, "rb") as system, open(self.ca_file, "rb") as bench_ca, \
                open(self.bundle_file, "wb") as bundle:
            bundle.write(system.read() + b"\n" + bench_ca.read())
        cert, cert_key = ca.issue("bench wechat")
        self.status_port = free_port()
        self.endpoints = {d: Endpoint(d, self.work) for d in sorted(set(latencies) | {0})}
        for endpoint in self.endpoints.values():
            if endpoint.latency_ms > 0:
                answerer = subprocess.Popen(
                    [sys.executable, os.path.join(HERE, "answer.py"), "--socket", endpoint.socket,
                     "--latency-ms", str(endpoint.latency_ms)], stdin=subprocess.DEVNULL)
                self.answerers.append(answerer)
                wait_socket(endpoint.socket, answerer)
        conf = os.path.join(self.work, "nginx.conf")
        upstreams = "".join(NGINX_UPSTREAM.format(name=e.upstream, socket=e.socket)
                            for e in self.endpoints.values())
        endpoints = "".join(
            NGINX_ENDPOINT.format(dir=self.work, port=e.port, floor_port=e.floor_port, cert=cert,
                                  cert_key=cert_key, send_path=SEND_PATH, upstream=e.upstream)
            for e in self.endpoints.values())
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=self.work, status_port=self.status_port,
                                      upstreams=upstreams, endpoints=endpoints,
                                      session_cache="" if self.args.no_tls_resumption
                                      else NGINX_SESSION_CACHE))
        self.nginx = subprocess.Popen(
            ["nginx", "-p", self.work, "-e", os.path.join(self.work, "nginx-error.log"),
             "-c", conf], stdin=subprocess.DEVNULL)
        for port in [self.status_port] + [p for e in self.endpoints.values()
                                          for p in (e.port, e.floor_port)]:
            wait_listening(port, self.nginx)
        # No command log: it would cost the cache more than the reads themselves.
        self.memcached = MemcachedServer(os.path.join(self.work, "memcached.log"), verbose=False)
        self.memcached.set(APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))
        self.message_file = os.path.join(self.work, "test.txt")
        with open(self.message_file, "w", encoding="utf-8") as f:
            f.write(MESSAGE)
        self.configs = {}

    def stop(self):
        for process in [self.nginx, *self.answerers, *(p.process for p in self.proxies.values())]:
            if process is not None:
                stop(process)
        if self.memcached is not None:
            self.memcached.stop()

    def env(self, config_file, latency_ms=0, concurrency=None, system_authorities=False):
        """The program's environment; NOTIFIER_CONCURRENCY only when `concurrency` is given, so
        that the program from before it sees exactly what it knows. The program trusts the
        bench's authority alone, or with `system_authorities` the system's as well."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "NOTIFIER_MESSAGE_FILE": self.message_file,
               "NOTIFIER_CONFIG_FILE": config_file,
               "NOTIFIER_STATUS_HOST": f"127.0.0.1:{self.status_port}",
               "NOTIFIER_TOKEN_CACHE": f"127.0.0.1:{self.memcached.port}",
               "NOTIFIER_APP_ID": APP_ID,
               "NOTIFIER_WECHAT_API": f"https://127.0.0.1:{self.endpoints[latency_ms].port}",
               "NOTIFIER_IDENTIFIER_KEY": KEY,
               "NOTIFIER_IDENTIFIER_IV": IV,
               "SSL_CERT_FILE": self.bundle_file if system_authorities else self.ca_file}
        if concurrency is not None:
            env["NOTIFIER_CONCURRENCY"] = str(concurrency)
        return env

    def config_for(self, n):
        if n in self.configs:
            return self.configs[n]
        path = os.path.join(self.work, f"conf-{n}.json")
        env = {"PATH": os.environ.get("PATH", ""), "NOTIFIER_IDENTIFIER_KEY": KEY,
               "NOTIFIER_IDENTIFIER_IV": IV}
        with open(path, "w") as f:
            subprocess.run([self.args.encipher], input="\n".join(openids(n)) + "\n", text=True,
                           env=env, stdout=f, check=True)
        self.configs[n] = path
        return path

    def floor(self, latency_ms=0):
        """Microseconds of one memcached get and of one keep-alive HTTPS POST, measured now."""
        get = float(subprocess.run([self.args.floor_get, "127.0.0.1", str(self.memcached.port),
                                    APP_ID, str(FLOOR_GETS)], capture_output=True, text=True,
                                   check=True).stdout)
        endpoint = self.endpoints[latency_ms]
        wrk = subprocess.run(
            ["wrk", "-t1", "-c1", f"-d{FLOOR_POST_SECONDS}s", "-s", os.path.join(HERE, "post.lua"),
             f"https://127.0.0.1:{endpoint.floor_port}{SEND_PATH}?access_token={TOKEN}"],
            env=dict(os.environ, BENCH_POST_BODY=body_for(openids(1)[0])),
            capture_output=True, text=True, check=True).stdout
        if "Non-2xx" in wrk or "Socket errors" in wrk:
            raise RuntimeError("wrk's posts failed:\n" + wrk)
        rate = next(float(line.split()[1]) for line in wrk.splitlines()
                    if line.startswith("Requests/sec:"))
        return get, 1e6 / rate

    def run(self, n, concurrency=None, latency_ms=0, notifier=None, floor=True,
            system_authorities=False, go_peer=None, proxy=None, most_cache_connections=1,
            keep_log=False):
        """One run of `notifier` (the program under test unless given) on n recipients against the
        endpoint answering latency_ms after each post, with NOTIFIER_CONCURRENCY=concurrency when
        given: its figures from /usr/bin/time -v and nginx's logs, and what was wrong with it.

        With `go_peer` (its binary) the Go peer runs instead, with PEER_CONCURRENCY=concurrency;
        its bodies are JSON of the same content in another key order, so they are compared as
        JSON. With `proxy` (a DelayProxy) the program reads the token through it, and the proxy's
        CPU is measured beside the stand-ins'. Up to `most_cache_connections` memcached connections are
        accepted where the program may keep a few (exactly 1 when it is 1). `keep_log` returns
        nginx's log lines of the run as well."""
        config = self.config_for(n)
        get_us, post_us = self.floor(latency_ms) if floor else (None, None)
        for log in ("posts.log", "status.log"):
            open(os.path.join(self.work, log), "w").close()
        before = self.memcached.stats()
        # What the stand-ins cost the machine meanwhile: nginx, memcached, the answering servers.
        standins = [self.nginx.pid, self.memcached.process.pid] + [p.pid for p in self.answerers]
        standins_before = [cpu_seconds(pid) for pid in standins]
        proxy_before = cpu_seconds(proxy.process.pid) if proxy else None
        time_file = os.path.join(self.work, "time.txt")
        command = [self.args.notifier] if notifier is None else [notifier]
        if notifier is None and go_peer is None:
            command = self.args.wrap.split() + command
        if go_peer is None:
            env = self.env(config, latency_ms, concurrency, system_authorities)
        else:
            command = [go_peer]
            env = self.env(config, latency_ms, None, system_authorities)
            env["PEER_CONCURRENCY"] = str(1 if concurrency is None else concurrency)
        if proxy is not None:
            env["NOTIFIER_TOKEN_CACHE"] = f"127.0.0.1:{proxy.port}"
        c = 1 if concurrency is None else concurrency
        delay_ms = proxy.delay_ms if proxy else 0
        limit = RUN_LIMIT_S + RUN_LIMIT_FACTOR * n * (latency_ms + delay_ms + 1) / 1e3 / c
        if os.path.exists(time_file):
            os.unlink(time_file)
        started = time.time()
        run = run_limited(["/usr/bin/time", "-v", "-o", time_file, *command], env, limit)
        after = self.memcached.stats()
        load = os.getloadavg()[0]
        standins_cpu = [cpu_seconds(pid) - was for pid, was in zip(standins, standins_before)]
        standins_cpu = standins_cpu[:2] + [sum(standins_cpu[2:])]
        proxy_cpu = cpu_seconds(proxy.process.pid) - proxy_before if proxy else None
        reads = int(after["cmd_get"]) - int(before["cmd_get"])
        # The second stats() call's own connection is counted in its figures.
        cache_connections = (int(after["total_connections"]) -
                             int(before["total_connections"]) - 1)
        if run.returncode is None:
            # Killed: /usr/bin/time wrote nothing, and the figures are what is left.
            wall, user, system, rss_kb = time.time() - started, 0.0, 0.0, 0
        else:
            wall, user, system, rss_kb = time_v(time_file)
        cpu = user + system
        # nginx writes a request's log line when it has answered it.
        time.sleep(0.2)
        posts = read_log(os.path.join(self.work, "posts.log"))
        status = read_log(os.path.join(self.work, "status.log"))

        faults = []
        if run.returncode is None:
            faults.append(f"still running after {limit:.0f} s: killed")
        elif run.returncode != 0:
            faults.append(f"exit status {run.returncode}")
        if run.stdout != b"200\n":
            faults.append(f"standard output {run.stdout[:80]!r}")
        if run.stderr:
            faults.append(f"standard error {run.stderr[:200]!r}")
        if len(status) != 1:
            faults.append(f"{len(status)} status checks")
        if len(posts) != n:
            faults.append(f"{len(posts)} posts")
        # Each recipient's body exactly once, in any order; one after the other, in list order.
        # The Go peer's bodies are the same JSON with its keys in another order.
        ids = openids(n)
        exact = go_peer is None
        position = {(body_for(openid) if exact else same_json(body_for(openid))): i
                    for i, openid in enumerate(ids)}
        seen = set()
        bad = repeated = 0
        for p in posts:
            i = position.get(p["body"] if exact else same_json(p["body"]))
            if p["method"] != "POST" or p["status"] != 200 or i is None \
                    or p["uri"] != f"{SEND_PATH}?access_token={TOKEN}":
                bad += 1
            elif i in seen:
                repeated += 1
            else:
                seen.add(i)
        if bad:
            faults.append(f"{bad} posts not as sent")
        if repeated:
            faults.append(f"{repeated} recipients posted to more than once")
        if len(seen) != n:
            faults.append(f"{n - len(seen)} recipients never posted to")
        if c == 1 and not bad and any(
                (p["body"] if exact else same_json(p["body"])) != position_key(openid, exact)
                for p, openid in zip(posts, ids)):
            faults.append("posts out of list order")
        if reads != len(posts) or reads != n:
            faults.append(f"{reads} token reads")
        # Through the delay proxy memcached counts the proxy's connections: one for each of the
        # program's.
        if not 1 <= cache_connections <= most_cache_connections:
            faults.append(f"{cache_connections} memcached connections")
        connections = len({p["connection"] for p in posts})
        if not 1 <= connections <= c:
            faults.append(f"{connections} TLS connections")

        delivery = preparation = all_connections = None
        if status:
            # When the status request came: the end of the program's preparation.
            checked = status[0]["msec"] - status[0]["request_time"]
            preparation = checked - started
            if posts:
                delivery = max(p["msec"] for p in posts) - checked
                # When the last connection to be opened carried its first post: until then
                # fewer than C sends were under way.
                first_post = {}
                for p in posts:
                    begun = p["msec"] - p["request_time"]
                    first_post[p["connection"]] = min(first_post.get(p["connection"], begun),
                                                      begun)
                all_connections = max(first_post.values()) - checked
        floor_s = n * (get_us + post_us) / 1e6 if floor else None
        return {"n": n, "c": c, "latency_ms": latency_ms, "wall": wall, "cpu": cpu, "user": user,
                "system": system, "rss_kb": rss_kb, "delivery": delivery,
                "preparation": preparation, "all_connections": all_connections,
                "get_us": get_us, "post_us": post_us,
                "floor": floor_s, "connections": connections, "load": load,
                "standins_cpu": standins_cpu, "proxy_cpu": proxy_cpu,
                "cache_connections": cache_connections, "started": started,
                "log": (status, posts) if keep_log else None,
                "system_authorities": system_authorities, "faults": faults}

    def concurrency_rows(self):
        """The runs at the answer time CONCURRENCY_LATENCY_MS, one for each (C, N, authorities)."""
        rows = []
        for c, n, system_authorities in CONCURRENCY_ROWS + SCALE_ROWS:
            print(f"C = {c}, N = {n}, D = {CONCURRENCY_LATENCY_MS} ms, "
                  f"{trust_name(system_authorities)} ...", file=sys.stderr, flush=True)
            rows.append(self.run(n, concurrency=c, latency_ms=CONCURRENCY_LATENCY_MS,
                                 floor=False, system_authorities=system_authorities))
        return rows

    def proxied_read(self, proxy, gets=PROXY_FLOOR_GETS):
        """Microseconds of one memcached get through `proxy` (or straight to memcached), with no
        client library in between: what a token read costs at the least."""
        port = self.memcached.port if proxy is None else proxy.port
        return float(subprocess.run([self.args.floor_get, "127.0.0.1", str(port), APP_ID,
                                     str(gets)], capture_output=True, text=True,
                                    check=True).stdout)

    def beside_go(self, row, rounds, first):
        """`rounds` alternated runs of notifier and the Go peer on one row (N, D, T, C) of the
        peer rows, the one that goes first swapping from round to round (`first`: which one opens
        the first round). Returns {program: [result of each round]}."""
        n, d, t, c = row
        proxy = self.proxies.get(t)
        programs = [NOTIFIER, GO_PEER]
        runs = {name: [] for name in programs}
        for round_index in range(rounds):
            order = programs if (round_index + first) % 2 == 0 else programs[::-1]
            for name in order:
                print(f"N = {n}, D = {d} ms, T = {t} ms, C = {c}, round {round_index + 1}: "
                      f"{name} ...", file=sys.stderr, flush=True)
                result = self.run(n, concurrency=c, latency_ms=d, floor=False, proxy=proxy,
                                  go_peer=self.args.go_peer if name == GO_PEER else None,
                                  most_cache_connections=MOST_CACHE_CONNECTIONS)
                result["name"], result["round"], result["delay_ms"] = name, round_index + 1, t
                runs[name].append(result)
        return runs

    def peer_rows(self, plan):
        """Each row of `plan` ((row, rounds)), notifier and the Go peer alternated, the one that
        opens a row swapping from row to row: [{program: [runs]} for each row]."""
        return [self.beside_go(row, rounds, index % 2) for index, (row, rounds) in enumerate(plan)]

    def c1_paired(self, n, rounds, old_binary, old_name):
        """notifier at C = 1 (no NOTIFIER_CONCURRENCY) and the build of an earlier revision,
        alternated at D = 0: {name: [result of each round]}."""
        runs = {old_name: [], THIS_BUILD: []}
        for round_index in range(rounds):
            order = [(old_name, old_binary), (THIS_BUILD, None)]
            if round_index % 2:
                order.reverse()
            for name, binary in order:
                print(f"C = 1, D = 0, N = {n}, round {round_index + 1}: {name} ...",
                      file=sys.stderr, flush=True)
                result = self.run(n, notifier=binary, floor=False,
                                  most_cache_connections=MOST_CACHE_CONNECTIONS)
                result["name"], result["round"] = name, round_index + 1
                runs[name].append(result)
        return runs

    def first_second(self, n, programs):
        """One run of each of `programs` (NOTIFIER, GO_PEER) at FIRST_SECOND_ROW's D and C on n
        recipients, with nginx's log lines kept: {program: result}."""
        _, d, _, c = FIRST_SECOND_ROW
        results = {}
        for name in programs:
            print(f"first second: N = {n}, D = {d} ms, C = {c}: {name} ...", file=sys.stderr,
                  flush=True)
            results[name] = self.run(n, concurrency=c, latency_ms=d, floor=False, keep_log=True,
                                     go_peer=self.args.go_peer if name == GO_PEER else None,
                                     most_cache_connections=MOST_CACHE_CONNECTIONS)
        return results

    def alternated(self, n, programs, rounds):
        """Runs at D = 0 on n recipients: each of `programs` ((name, binary or None for the
        program under test, NOTIFIER_CONCURRENCY or None, whether it trusts the system's
        authorities)) once a round, the one that goes first rotating from round to round, so that
        a slow spell of the machine weighs on all alike. Returns {name: [result of each round]}."""
        runs = {program[0]: [] for program in programs}
        for round_index in range(rounds):
            shift = round_index % len(programs)
            for name, binary, concurrency, system in programs[shift:] + programs[:shift]:
                print(f"D = 0, N = {n}, round {round_index + 1}: {name} ...", file=sys.stderr,
                      flush=True)
                result = self.run(n, concurrency=concurrency, notifier=binary, floor=False,
                                  system_authorities=system)
                result["name"], result["round"] = name, round_index + 1
                runs[name].append(result)
        return runs

    def empty_list(self):
        """Median seconds from start to exit: notifier with an empty recipient list, and the bare
        program that only loads and initialises the same libraries."""
        config = os.path.join(self.work, "conf-empty.json")
        with open(config, "w") as f:
            f.write('{"Pid":[]}')

        def median_run(command, env):
            seconds = []
            for _ in range(EMPTY_RUNS):
                started = time.perf_counter()
                subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
                seconds.append(time.perf_counter() - started)
            return statistics.median(seconds)

        # Alternated, so that a slow spell of the machine weighs on both alike.
        notifier, bare = [], []
        for _ in range(3):
            notifier.append(median_run([self.args.notifier], self.env(config)))
            bare.append(median_run([self.args.bare], self.env(config)))
        return statistics.median(notifier), statistics.median(bare)

    def preparation(self, n):
        """Median seconds from start to the status request and median peak resident kB of
        PREPARATION_RUNS runs on n recipients, with the bare program's peak resident kB, and what
        was wrong with the runs, if anything."""
        config = self.config_for(n)
        with open(config) as f:
            first_oid = json.load(f)["Pid"][0]["Oid"]
        time_file = os.path.join(self.work, "time-prep.txt")
        recorder = StatusRecorder()
        seconds, rss, faults = [], [], []
        try:
            env = dict(self.env(config), NOTIFIER_STATUS_HOST=f"127.0.0.1:{recorder.port}")
            for _ in range(PREPARATION_RUNS):
                before = len(recorder.requests)
                started, run = run_timed([self.args.notifier], env, time_file)
                rss.append(time_v(time_file)[3])
                requests = recorder.requests[before:]
                if run.returncode != 0 or run.stderr or \
                        run.stdout != b"503\nserver is down or conf is incorrect!\n":
                    faults.append(f"exit {run.returncode}, output {run.stdout[:60]!r}, "
                                  f"error {run.stderr[:120]!r}")
                if len(requests) != 1 or not requests[0][1].startswith(
                        f"GET /user/update/?oid={first_oid} HTTP/1.1\r\n".encode()):
                    faults.append(f"{len(requests)} status requests, not the one expected")
                    continue
                seconds.append(requests[0][0] - started)
        finally:
            recorder.stop()
        bare = []
        for _ in range(PREPARATION_RUNS):
            run_timed([self.args.bare], self.env(config), time_file)
            bare.append(time_v(time_file)[3])
        return {"n": n, "bytes": os.path.getsize(config),
                "seconds": statistics.median(seconds) if seconds else None,
                "rss_kb": statistics.median(rss), "bare_kb": statistics.median(bare),
                "faults": faults}


def verdict(ok):
    return "met" if ok else "MISSED"


# Per N: the most time to the status request, and the most peak RSS above the bare program's.
PREPARATION_TARGETS = {100000: (0.08, 12), 1000000: (0.8, 100)}


def print_preparation(preparations):
    """Prints the preparation rows and their targets; returns whether any run was invalid."""
    if not preparations:
        return False
    print(f"preparation (status server answering 503), median of {PREPARATION_RUNS} runs:")
    print("| N | configuration MB | time to the status request s | peak RSS MiB | "
          "bare program peak RSS MiB | RSS - bare MiB | valid |")
    print("|---|---|---|---|---|---|---|")
    invalid = False
    for p in preparations:
        seconds = "-" if p["seconds"] is None else f"{p['seconds']:.3f}"
        extra = (p["rss_kb"] - p["bare_kb"]) / 1024
        valid = "yes" if not p["faults"] else "NO: " + "; ".join(sorted(set(p["faults"])))
        invalid = invalid or bool(p["faults"])
        print(f"| {p['n']} | {p['bytes'] / 1e6:.1f} | {seconds} | {p['rss_kb'] / 1024:.1f} | "
              f"{p['bare_kb'] / 1024:.1f} | {extra:.1f} | {valid} |")
    for p in preparations:
        if p["n"] in PREPARATION_TARGETS and p["seconds"] is not None and not p["faults"]:
            seconds, mib = PREPARATION_TARGETS[p["n"]]
            extra = (p["rss_kb"] - p["bare_kb"]) / 1024
            print(f"  N={p['n']} time to the status request <= {seconds} s: {p['seconds']:.3f} s: "
                  f"{verdict(p['seconds'] <= seconds)}; peak RSS <= bare + {mib} MiB: "
                  f"bare + {extra:.1f} MiB: {verdict(extra <= mib)}")
    return invalid


def trust_name(system_authorities):
    return "system CAs + bench CA" if system_authorities else "bench CA"


def program_name(c, system_authorities):
    """The name of the program under test at NOTIFIER_CONCURRENCY=c in the alternated rounds."""
    return f"C={c}" + (", system CAs" if system_authorities else "")


def same_json(text):
    """A body as JSON with its keys sorted, for comparing bodies whose keys come in another
    order; the text itself, marked, when it is no JSON, so that it matches no recipient."""
    try:
        return json.dumps(json.loads(text), sort_keys=True, ensure_ascii=False,
                          separators=(",", ":"))
    except ValueError:
        return "not JSON: " + text


def position_key(openid, exact):
    return body_for(openid) if exact else same_json(body_for(openid))


def valid_text(r):
    return "yes" if not r["faults"] else "NO: " + "; ".join(r["faults"])


def ideal(r):
    """N x D / C in seconds: the wall time of sends that cost nothing but the answer time."""
    return r["n"] * r["latency_ms"] / 1e3 / r["c"]


def cpu_per_recipient(r):
    return r["cpu"] / r["n"]


def print_paired_ratios(old, new, prefix, versus, target):
    """One line each for wall time and CPU per recipient: the median of the rounds' ratios
    new / old (rounds paired in the order they ran) against the target."""
    walls = [b["wall"] / a["wall"] for a, b in zip(old, new)]
    cpus = [cpu_per_recipient(b) / cpu_per_recipient(a) for a, b in zip(old, new)]
    for what, ratios in (("wall time", walls), ("CPU per recipient", cpus)):
        ratio = statistics.median(ratios)
        print(f"  {prefix}{what} {versus} <= {target} (median of {len(ratios)} paired "
              f"ratios: {', '.join(f'{x:.3f}' for x in ratios)}): "
              f"{ratio:.3f}: {verdict(ratio <= target)}")


def print_concurrency(rows, rounds, old_name):
    """Prints the rows at D = CONCURRENCY_LATENCY_MS, the alternated runs at D = 0, the targets
    on both and the quoted figures of other programs; returns whether any run was invalid."""
    d = CONCURRENCY_LATENCY_MS
    print(f"delivery with WeChat answering each post {d} ms after it came "
          "(NOTIFIER_CONCURRENCY=C):")
    header = ("| C | N | authorities trusted | wall ms | N x D / C ms | wall / (N x D / C) | "
              "to status request ms | all conns in use after ms | CPU (user+sys) ms | "
              "CPU µs/rcpt | peak RSS MiB | check+pairs ms | TLS conns | stand-ins' CPU ms (nginx+memcached+answer) | "
              "load 1 min | valid |")
    print(header)
    print("|" + "---|" * (header.count(" | ") + 1))
    for r in rows:
        preparation = "-" if r["preparation"] is None else f"{r['preparation'] * 1e3:.0f}"
        delivery = "-" if r["delivery"] is None else f"{r['delivery'] * 1e3:.0f}"
        ramp = "-" if r["all_connections"] is None else f"{r['all_connections'] * 1e3:.0f}"
        print(f"| {r['c']} | {r['n']} | {trust_name(r['system_authorities'])} | "
              f"{r['wall'] * 1e3:.0f} | {ideal(r) * 1e3:.0f} | {r['wall'] / ideal(r):.3f} | "
              f"{preparation} | {ramp} | "
              f"{r['cpu'] * 1e3:.0f} ({r['user'] * 1e3:.0f}+{r['system'] * 1e3:.0f}) | "
              f"{cpu_per_recipient(r) * 1e6:.1f} | {r['rss_kb'] / 1024:.1f} | {delivery} | "
              f"{r['connections']} | {sum(r['standins_cpu']) * 1e3:.0f} "
              f"({'+'.join(f'{x * 1e3:.0f}' for x in r['standins_cpu'])}) | {r['load']:.2f} | "
              f"{valid_text(r)} |")

    print("delivery with WeChat answering at once (D = 0), alternated rounds:")
    header = ("| N | program | round | wall ms | CPU (user+sys) ms | CPU µs/rcpt | "
              "peak RSS MiB | TLS conns | load 1 min | valid |")
    print(header)
    print("|" + "---|" * (header.count(" | ") + 1))
    for n, runs in rounds.items():
        for r in sorted((r for results in runs.values() for r in results),
                        key=lambda r: (r["round"], list(runs).index(r["name"]))):
            print(f"| {n} | {r['name']} | {r['round']} | {r['wall'] * 1e3:.0f} | "
                  f"{r['cpu'] * 1e3:.0f} ({r['user'] * 1e3:.0f}+{r['system'] * 1e3:.0f}) | "
                  f"{cpu_per_recipient(r) * 1e6:.1f} | {r['rss_kb'] / 1024:.1f} | "
                  f"{r['connections']} | {r['load']:.2f} | {valid_text(r)} |")
    for n, runs in rounds.items():
        for name, results in runs.items():
            print(f"  N={n}, {name}: medians of {len(results)}: wall "
                  f"{statistics.median(r['wall'] for r in results) * 1e3:.0f} ms, CPU "
                  f"{statistics.median(cpu_per_recipient(r) for r in results) * 1e6:.1f} µs/rcpt, "
                  f"peak RSS {statistics.median(r['rss_kb'] for r in results) / 1024:.1f} MiB")

    print("targets with sends at once:")
    invalid = [r for r in rows if r["faults"]] + \
        [r for runs in rounds.values() for results in runs.values() for r in results
         if r["faults"]]
    if invalid:
        print(f"  {len(invalid)} runs INVALID: targets on them are not judged")
    by_key = {(r["c"], r["n"], r["system_authorities"]): r for r in rows}
    big = rounds.get(WALL_TARGET_N, {})

    def median_of(results, figure):
        return statistics.median(figure(r) for r in results)

    def all_valid(*groups):
        return all(not r["faults"] for group in groups for r in group)

    for system in (BENCH_CA, SYSTEM_CAS):
        trust = trust_name(system)
        for c, factor in WALL_TARGETS.items():
            r = by_key.get((c, WALL_TARGET_N, system))
            if r is None or r["faults"] or r["preparation"] is None:
                continue
            limit = factor * ideal(r) + r["preparation"]
            print(f"  C={c}, D={d} ms, N={r['n']}, {trust}: wall <= {factor:.2f} x N x D / C + "
                  f"preparation = {factor:.2f} x {ideal(r) * 1e3:.0f} + "
                  f"{r['preparation'] * 1e3:.0f} = {limit * 1e3:.0f} ms: "
                  f"{r['wall'] * 1e3:.0f} ms ({(r['wall'] - r['preparation']) / ideal(r):.3f} x "
                  f"after the preparation): {verdict(r['wall'] <= limit)}")
        one, many = big.get(program_name(1, system)), big.get(program_name(CPU_TARGET_C, system))
        if one and many and all_valid(one, many):
            a, b = median_of(one, cpu_per_recipient), median_of(many, cpu_per_recipient)
            print(f"  D=0, N={WALL_TARGET_N}, {trust}: CPU per recipient at C={CPU_TARGET_C} <= "
                  f"1.2 x at C=1 (medians of {len(one)} rounds): {b * 1e6:.1f} vs "
                  f"{a * 1e6:.1f} µs, {b / a:.2f} x: {verdict(b <= 1.2 * a)}")
        top = by_key.get((max(WALL_TARGETS), WALL_TARGET_N, system))
        if top and not top["faults"] and one and all_valid(one):
            base = median_of(one, lambda r: r["rss_kb"])
            extra = (top["rss_kb"] - base) / 1024
            print(f"  peak RSS at C={top['c']}, {trust}: <= C=1's + {RSS_TARGET_MIB} MiB: "
                  f"{top['rss_kb'] / 1024:.1f} MiB vs {base / 1024:.1f} MiB (C=1, D=0, "
                  f"N={WALL_TARGET_N}, median of {len(one)}), + {extra:.1f} MiB: "
                  f"{verdict(extra <= RSS_TARGET_MIB)}")
    for n, runs in rounds.items():
        old, new = runs.get(old_name), runs.get(program_name(1, BENCH_CA))
        if not old or not new or not all_valid(old, new):
            continue
        print_paired_ratios(old, new, f"D=0, N={n}, C=1: ", f"new / {old_name}", 1.05)

    print(f"for scale, at D = {d} ms: wall / (N x D / C), and CPU a recipient (the other "
          "programs' figures are quoted, at N = 2,000, not measured here):")
    print(f"| program | N | C={min(WALL_TARGETS)} | C={max(WALL_TARGETS)} | CPU ms/rcpt |")
    print("|---|---|---|---|---|")
    for n, system in sorted({(n, system) for c, n, system in CONCURRENCY_ROWS + SCALE_ROWS}):
        pair = [by_key.get((c, n, system)) for c in sorted(WALL_TARGETS)]
        if None in pair:
            continue
        cells = " | ".join(f"{r['wall'] / ideal(r):.2f}" + (" (invalid)" if r["faults"] else "")
                           for r in pair)
        cpu = statistics.mean(cpu_per_recipient(r) for r in pair) * 1e3
        print(f"| notifier, {trust_name(system)} (this run) | {n} | {cells} | {cpu:.2f} |")
    for name, small, large, cpu in QUOTED:
        print(f"| {name} (quoted) | 2000 | {small:.2f} | {large:.2f} | about {cpu} |")
    return bool(invalid)


def ideal_with_cache(r):
    """N x (D + T) / C in seconds: sends that cost nothing but the answer time and the token
    cache's distance."""
    return r["n"] * (r["latency_ms"] + r.get("delay_ms", 0)) / 1e3 / r["c"]


def run_cells(r):
    """The cells that every table of single runs shares: wall, CPU, peak RSS."""
    return (f"{r['wall'] * 1e3:.0f} | "
            f"{r['cpu'] * 1e3:.0f} ({r['user'] * 1e3:.0f}+{r['system'] * 1e3:.0f}) | "
            f"{cpu_per_recipient(r) * 1e6:.1f} | {r['rss_kb'] / 1024:.1f}")


def medians(results):
    """Median wall seconds, CPU seconds a recipient and peak resident kB of a program's rounds."""
    return (statistics.median(r["wall"] for r in results),
            statistics.median(cpu_per_recipient(r) for r in results),
            statistics.median(r["rss_kb"] for r in results))


def print_peer_rows(rows, reads, overridden):
    """Prints the runs beside the Go peer, each row's medians with its targets, and the targets
    in full; returns whether any run was invalid."""
    print("beside the Go peer (notifier: NOTIFIER_CONCURRENCY=C; Go peer: PEER_CONCURRENCY=C; "
          "T > 0: token reads through the delay proxy):")
    print(f"  one token read at the least (memcached get, no client library, {PROXY_FLOOR_GETS} "
          "gets): " + "; ".join(
              ("direct" if t == 0 else f"through the proxy at T = {t} ms") + f" {us:.0f} µs"
              for t, us in sorted(reads.items())))
    header = ("| N | D ms | T ms | C | program | round | wall ms | CPU (user+sys) ms | "
              "CPU µs/rcpt | peak RSS MiB | N x (D + T) / C ms | wall / (N x (D + T) / C) | "
              "all conns in use after ms | TLS conns | cache conns | "
              "stand-ins' CPU ms (nginx+memcached+answer) | proxy CPU ms | load 1 min | valid |")
    print(header)
    print("|" + "---|" * (header.count(" | ") + 1))
    for (_, d, t, c), runs in rows.items():
        for r in sorted((r for results in runs.values() for r in results),
                        key=lambda r: (r["round"], list(runs).index(r["name"]))):
            ramp = "-" if r["all_connections"] is None else f"{r['all_connections'] * 1e3:.0f}"
            proxy = "-" if r["proxy_cpu"] is None else f"{r['proxy_cpu'] * 1e3:.0f}"
            print(f"| {r['n']} | {d} | {t} | {c} | {r['name']} | {r['round']} | {run_cells(r)} | "
                  f"{ideal_with_cache(r) * 1e3:.0f} | {r['wall'] / ideal_with_cache(r):.3f} | "
                  f"{ramp} | {r['connections']} | {r['cache_connections']} | "
                  f"{sum(r['standins_cpu']) * 1e3:.0f} "
                  f"({'+'.join(f'{x * 1e3:.0f}' for x in r['standins_cpu'])}) | {proxy} | "
                  f"{r['load']:.2f} | {valid_text(r)} |")

    invalid = [r for runs in rows.values() for results in runs.values() for r in results
               if r["faults"]]
    print("beside the Go peer, medians of each row's rounds, and the targets:")
    if overridden:
        print(f"  (recipients or rounds set by hand: the targets are for the rows' own N and "
              "rounds, so these verdicts only try the code)")
    header = ("| N | D ms | T ms | C | rounds | N x (D + T) / C ms | notifier wall ms | "
              "Go peer wall ms | notifier wall / ideal | Go peer wall / ideal | "
              "notifier CPU µs/rcpt | Go peer CPU µs/rcpt | notifier peak RSS MiB | "
              "Go peer peak RSS MiB | targets |")
    print(header)
    print("|" + "---|" * (header.count(" | ") + 1))
    details = []
    for row, runs in rows.items():
        _, d, t, c = row
        ours, theirs = runs[NOTIFIER], runs[GO_PEER]
        (wall, cpu, rss), (go_wall, go_cpu, go_rss) = medians(ours), medians(theirs)
        ideal_s = ideal_with_cache(ours[0])
        ratio, go_ratio = wall / ideal_s, go_wall / ideal_s
        verdicts = []
        if any(r["faults"] for r in ours + theirs):
            verdicts.append("not judged: a run is invalid")
        else:
            where = f"N={ours[0]['n']}, D={d} ms, T={t} ms, C={c}"
            if row in RATIO_TARGETS:
                limit = RATIO_TARGETS[row]
                verdicts.append(f"ratio <= {limit}: {verdict(ratio <= limit)}")
                details.append(f"  {where}: notifier's wall / (N x (D + T) / C) <= {limit}: "
                               f"{ratio:.3f}: {verdict(ratio <= limit)}")
            if row in BELOW_GO:
                verdicts.append(f"below the Go peer's: {verdict(ratio < go_ratio)}")
                details.append(f"  {where}: notifier's ratio below the Go peer's: {ratio:.3f} vs "
                               f"{go_ratio:.3f}: {verdict(ratio < go_ratio)}")
            if c == PEER_TOP_C:
                share = cpu / go_cpu
                verdicts.append(f"CPU <= {CPU_VERSUS_GO} x the Go peer's: "
                                f"{verdict(share <= CPU_VERSUS_GO)}")
                details.append(f"  {where}: notifier's CPU per recipient <= {CPU_VERSUS_GO} x the "
                               f"Go peer's: {cpu * 1e6:.1f} vs {go_cpu * 1e6:.1f} µs, "
                               f"{share:.2f} x: {verdict(share <= CPU_VERSUS_GO)}")
                mib = rss / 1024
                verdicts.append(f"peak RSS <= {PEER_RSS_MIB} MiB: {verdict(mib <= PEER_RSS_MIB)}")
                details.append(f"  {where}: notifier's peak RSS <= {PEER_RSS_MIB} MiB: "
                               f"{mib:.1f} MiB (the Go peer's {go_rss / 1024:.1f}): "
                               f"{verdict(mib <= PEER_RSS_MIB)}")
        print(f"| {ours[0]['n']} | {d} | {t} | {c} | {len(ours)} | {ideal_s * 1e3:.0f} | "
              f"{wall * 1e3:.0f} | {go_wall * 1e3:.0f} | {ratio:.3f} | {go_ratio:.3f} | "
              f"{cpu * 1e6:.1f} | {go_cpu * 1e6:.1f} | {rss / 1024:.1f} | {go_rss / 1024:.1f} | "
              f"{'; '.join(verdicts) or '-'} |")
    print("targets beside the Go peer:")
    if invalid:
        print(f"  {len(invalid)} runs INVALID: targets on their rows are not judged")
    for line in details:
        print(line)
    return bool(invalid)


def print_c1_paired(runs, old_name, overridden):
    """Prints the C = 1 rounds against the earlier revision, their medians, the paired ratios and
    the target; returns whether any run was invalid."""
    old, new = runs[old_name], runs[THIS_BUILD]
    n = new[0]["n"]
    print(f"C = 1 (no NOTIFIER_CONCURRENCY), WeChat answering at once (D = 0), N = {n}: this build "
          f"against {old_name}, {len(new)} alternated rounds:")
    header = ("| program | round | wall ms | CPU (user+sys) ms | CPU µs/rcpt | peak RSS MiB | "
              "cache conns | TLS conns | load 1 min | valid |")
    print(header)
    print("|" + "---|" * (header.count(" | ") + 1))
    for r in sorted(old + new, key=lambda r: (r["round"], r["name"] != old_name)):
        print(f"| {r['name']} | {r['round']} | {run_cells(r)} | {r['cache_connections']} | "
              f"{r['connections']} | {r['load']:.2f} | {valid_text(r)} |")
    for name, results in ((old_name, old), (THIS_BUILD, new)):
        wall, cpu, rss = medians(results)
        print(f"  {name}: medians of {len(results)}: wall {wall * 1e3:.0f} ms, CPU "
              f"{cpu * 1e6:.1f} µs/rcpt, peak RSS {rss / 1024:.1f} MiB")
    invalid = [r for r in old + new if r["faults"]]
    if overridden:
        print("  (recipients or rounds set by hand: the target is for "
              f"N = {C1_PAIRED_N} and {C1_PAIRED_ROUNDS} rounds, so these verdicts only try the "
              "code)")
    if invalid:
        print(f"  {len(invalid)} runs INVALID: the target is not judged")
        return True
    print_paired_ratios(old, new, "", f"this build / {old_name}", C1_PAIRED_TARGET)
    return False


def first_second_figures(r):
    """From a run's nginx log: per slice of SLICE_MS after the status request, the TLS connections
    opened, those that carried their first post, the posts begun and answered; and per connection
    when it was opened, when its first post began and whether its session was resumed."""
    status, posts = r["log"]
    checked = status[0]["msec"] - status[0]["request_time"]
    connections = {}
    for p in posts:
        opened = p["msec"] - p["connection_time"]
        begun = p["msec"] - p["request_time"]
        was = connections.get(p["connection"])
        if was is None:
            connections[p["connection"]] = [opened, begun, p["reused"] == "r"]
        else:
            was[0], was[1] = min(was[0], opened), min(was[1], begun)
    slices = [[0, 0, 0, 0, 0] for _ in range(SLICES + 1)]  # the last: from SLICES x SLICE_MS on

    def slice_of(moment):
        return min(max(int((moment - checked) * 1e3 // SLICE_MS), 0), SLICES)

    for opened, begun, reused in connections.values():
        slices[slice_of(opened)][0] += 1
        slices[slice_of(opened)][4] += reused
        slices[slice_of(begun)][1] += 1
    for p in posts:
        slices[slice_of(p["msec"] - p["request_time"])][2] += 1
        slices[slice_of(p["msec"])][3] += 1
    return checked, connections, slices


def print_first_second(results, overridden):
    """Prints, for each program, where its first second went; returns whether a run was
    invalid."""
    n, d, _, c = FIRST_SECOND_ROW
    invalid = False
    for name, r in results.items():
        n = r["n"]
        print(f"the first second at C = {c}, N = {n}, D = {d} ms: {name} (wall "
              f"{r['wall'] * 1e3:.0f} ms, {r['wall'] / ideal(r):.3f} x N x D / C, valid: "
              f"{valid_text(r)}):")
        if r["faults"]:
            invalid = True
        status, posts = r["log"]
        if not status or not posts:
            print("  no status request or no posts in nginx's log: nothing to show")
            continue
        checked, connections, slices = first_second_figures(r)
        header = ("| ms after the status request | TLS conns opened | of them resumed | "
                  "conns carrying their first post | posts begun | posts answered |")
        print(header)
        print("|" + "---|" * (header.count(" | ") + 1))
        for index, (opened, first, begun, answered, reused) in enumerate(slices):
            span = (f"{index * SLICE_MS}-{(index + 1) * SLICE_MS}" if index < SLICES
                    else f"{SLICES * SLICE_MS} on")
            print(f"| {span} | {opened} | {reused} | {first} | {begun} | {answered} |")
        openings = sorted(v[0] for v in connections.values())
        handshakes = sorted(v[1] - v[0] for v in connections.values())
        gaps = [b - a for a, b in zip(openings, openings[1:])]
        resumed = sum(v[2] for v in connections.values())
        print(f"  {len(connections)} TLS connections, opened from "
              f"{(openings[0] - checked) * 1e3:.0f} to {(openings[-1] - checked) * 1e3:.0f} ms "
              "after the status request "
              f"(median gap between openings {statistics.median(gaps or [0]) * 1e3:.1f} ms); "
              f"from a connection's opening to its first post: median "
              f"{statistics.median(handshakes) * 1e3:.0f} ms, most {handshakes[-1] * 1e3:.0f} ms; "
              f"TLS sessions resumed: {resumed} of {len(connections)}")
        ramp = "-" if r["all_connections"] is None else f"{r['all_connections'] * 1e3:.0f} ms"
        print(f"  all {len(connections)} connections in use after {ramp}; status request "
              f"{r['preparation'] * 1e3:.0f} ms after the start")
    if overridden:
        print("  (recipients set by hand)")
    return invalid


def print_delivery(results, empty, bare, latency_ms):
    """Prints the delivery rows one after the other, the empty list's and their targets; returns
    whether any run was invalid."""
    print(f"delivery one after the other, WeChat answering {latency_ms} ms after each post:")
    header = ("| N | wall ms | wall µs/rcpt | CPU (user+sys) ms | CPU µs/rcpt | peak RSS MiB | "
              "check+pairs ms | µs/rcpt | floor get µs | floor post µs | floor(N) ms | "
              "check+pairs / floor | wall / floor | TLS conns | load 1 min | valid |")
    print(header)
    print("|" + "---|" * header.count(" | ") + "---|")
    for r in results:
        n = r["n"]
        delivery = r["delivery"]
        print(f"| {n} | {r['wall'] * 1e3:.0f} | {r['wall'] / n * 1e6:.1f} | "
              f"{r['cpu'] * 1e3:.0f} ({r['user'] * 1e3:.0f}+{r['system'] * 1e3:.0f}) | "
              f"{r['cpu'] / n * 1e6:.1f} | {r['rss_kb'] / 1024:.1f} | "
              f"{delivery * 1e3:.0f} | {delivery / n * 1e6:.1f} | " if delivery is not None else
              f"| {n} | {r['wall'] * 1e3:.0f} | - | - | - | - | - | - | ", end="")
        print(f"{r['get_us']:.1f} | {r['post_us']:.1f} | {r['floor'] * 1e3:.0f} | "
              f"{(delivery or 0) / r['floor']:.2f} | {r['wall'] / r['floor']:.2f} | "
              f"{r['connections']} | {r['load']:.2f} | {valid_text(r)} |")
    print(f"empty recipient list, median of {EMPTY_RUNS} x 3 runs: notifier {empty * 1e3:.1f} ms, "
          f"bare program {bare * 1e3:.1f} ms, ratio {empty / bare:.2f}")

    print("targets:")
    by_n = {r["n"]: r for r in results}
    invalid = [r["n"] for r in results if r["faults"]]
    if invalid:
        print(f"  runs for N = {invalid} are INVALID: their figures say nothing")
    if 10000 in by_n and not by_n[10000]["faults"]:
        r = by_n[10000]
        print(f"  N=10000 check+pairs <= 1.5 x floor: {r['delivery'] / r['floor']:.2f} x: "
              f"{verdict(r['delivery'] <= 1.5 * r['floor'])}")
        limit = 1.6 * r["floor"] + 0.020
        print(f"  N=10000 whole process <= 1.6 x floor + 20 ms = {limit * 1e3:.0f} ms: "
              f"{r['wall'] * 1e3:.0f} ms: {verdict(r['wall'] <= limit)}")
    if 1000 in by_n and 100000 in by_n and not by_n[1000]["faults"] and not by_n[100000]["faults"]:
        small, large = by_n[1000], by_n[100000]
        a, b = small["delivery"] / 1000, large["delivery"] / 100000
        print(f"  linear (check+pairs): µs/rcpt at 100000 {b * 1e6:.1f} vs at 1000 "
              f"{a * 1e6:.1f}: {(b / a - 1) * 100:+.1f} %: {verdict(abs(b / a - 1) <= 0.10)}")
        # Start-up is spread over fewer recipients at 1000, so this one is for information.
        a, b = small["wall"] / 1000, large["wall"] / 100000
        print(f"  (whole process, start-up included: {b * 1e6:.1f} vs {a * 1e6:.1f} µs/rcpt, "
              f"{(b / a - 1) * 100:+.1f} %)")
    if 100000 in by_n:
        mib = by_n[100000]["rss_kb"] / 1024
        print(f"  peak RSS at N=100000 < 16 MiB: {mib:.1f} MiB: {verdict(mib < 16)}")
    print(f"  empty list <= 1.2 x bare program: {empty / bare:.2f} x: "
          f"{verdict(empty <= 1.2 * bare)}")
    return bool(invalid)


def peer_rows_chosen(text):
    """The rows beside the Go peer that --rows names ("N:D:T:C,..."), each one of PEER_ROWS."""
    rows = []
    for item in text.split(","):
        try:
            row = tuple(int(x) for x in item.split(":"))
        except ValueError:
            row = ()
        if row not in PEER_ROWS:
            raise argparse.ArgumentTypeError(
                f"{item!r} is none of the rows beside the Go peer: "
                + ", ".join(":".join(map(str, r)) for r in PEER_ROWS))
        rows.append(row)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--notifier", required=True)
    parser.add_argument("--encipher", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--floor-get", required=True)
    parser.add_argument("--wrap", default="",
                        help="a command that notifier runs under, e.g. 'perf record -g -o FILE --'")
    parser.add_argument("--latency-ms", type=int, default=0,
                        help="WeChat's answer time for the delivery rows and their floor, in ms "
                             "(default 0: nginx answers at once)")
    parser.add_argument("--preparation", default="100000,1000000",
                        help="recipient counts of the preparation rows, comma-separated; '' for none")
    parser.add_argument("--preparation-only", action="store_true",
                        help="only the preparation rows: no delivery, no empty-list runs")
    parser.add_argument("--concurrency-rows", action="store_true",
                        help=f"also the rows with sends at once (D = {CONCURRENCY_LATENCY_MS} ms) "
                             "and the alternated runs at D = 0")
    parser.add_argument("--concurrency-only", action="store_true",
                        help="only those: no other delivery rows, empty-list or preparation runs")
    parser.add_argument("--old-notifier",
                        help="the program from before sends at once, run alternately with this "
                             "one at D = 0 and C = 1")
    parser.add_argument("--old-name", default="before",
                        help="what to call --old-notifier in the output (e.g. its revision)")
    parser.add_argument("--no-tls-resumption", action="store_true",
                        help="nginx refuses to resume TLS sessions, as the benchmark's stand-in "
                             "did before it kept a session cache")
    parser.add_argument("--peer-rows", action="store_true",
                        help="only the rows beside the Go peer (and the other options below "
                             "given with it)")
    parser.add_argument("--rows", type=peer_rows_chosen,
                        help="with --peer-rows, only these rows: N:D:T:C, comma-separated (each "
                        "one of the rows beside the Go peer), in the order given")
    parser.add_argument("--c1-paired", action="store_true",
                        help=f"only C = 1 at D = 0, N = {C1_PAIRED_N}, alternated with "
                             "--paired-notifier (and the other options given with it)")
    parser.add_argument("--first-second", action="store_true",
                        help="only where C = 256 spends its first second (and the other options "
                             "given with it)")
    parser.add_argument("--go-peer", help="the Go peer's binary, for --peer-rows and, beside "
                                          "notifier, --first-second")
    parser.add_argument("--delay-proxy", help="delay_proxy.cpp's binary, for --peer-rows")
    parser.add_argument("--paired-notifier", help="the earlier revision's build, for --c1-paired")
    parser.add_argument("--paired-name", default="earlier",
                        help="what to call --paired-notifier in the output (e.g. its revision)")
    parser.add_argument("--recipients", type=int,
                        help="every row of --peer-rows, --c1-paired and --first-second on this "
                             "many recipients, to try them out; the targets are not for it")
    parser.add_argument("--rounds", type=int,
                        help="every row of --peer-rows and --c1-paired this many rounds, to try "
                             "them out")
    parser.add_argument("counts", nargs="*", type=int, default=[1000, 10000, 100000])
    args = parser.parse_args()
    preparation_counts = [int(n) for n in args.preparation.split(",") if n.strip()]
    if args.preparation_only:
        args.counts = []
    if args.concurrency_only:
        args.counts, preparation_counts, args.concurrency_rows = [], [], True
    beside = args.peer_rows or args.c1_paired or args.first_second
    if beside:
        args.counts, preparation_counts = [], []
    if args.peer_rows and not (args.go_peer and args.delay_proxy):
        parser.error("--peer-rows needs --go-peer and --delay-proxy")
    if args.rows and not args.peer_rows:
        parser.error("--rows goes with --peer-rows")
    peer_rows_run = args.rows or PEER_ROWS
    if args.c1_paired and not args.paired_notifier:
        parser.error("--c1-paired needs --paired-notifier")
    overridden = args.recipients is not None or args.rounds is not None
    latencies = [args.latency_ms] + ([CONCURRENCY_LATENCY_MS] if args.concurrency_rows else [])
    if args.peer_rows:
        latencies += [d for _, d, _, _ in peer_rows_run]
    if args.first_second:
        latencies.append(FIRST_SECOND_ROW[1])
    delays = [t for _, _, t, _ in peer_rows_run] if args.peer_rows else []

    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    with tempfile.TemporaryDirectory(prefix="notifier-bench-") as work:
        bench = Bench(args, work, latencies, delays)
        try:
            results = []
            for n in args.counts:
                print(f"N = {n} ...", file=sys.stderr, flush=True)
                results.append(bench.run(n, latency_ms=args.latency_ms))
            if not args.preparation_only and not args.concurrency_only and not beside:
                empty, bare = bench.empty_list()
            peer_rows = reads = paired = first = None
            if args.peer_rows:
                reads = {0: bench.proxied_read(None)}
                for t, proxy in bench.proxies.items():
                    reads[t] = bench.proxied_read(proxy)

                plan = [((args.recipients or n, d, t, c), args.rounds or PEER_ROUNDS[n])
                        for n, d, t, c in peer_rows_run]
                # The targets belong to the rows as set, whatever N they ran on.
                peer_rows = dict(zip(peer_rows_run, bench.peer_rows(plan)))
            if args.c1_paired:
                paired = bench.c1_paired(args.recipients or C1_PAIRED_N,
                                         args.rounds or C1_PAIRED_ROUNDS, args.paired_notifier,
                                         args.paired_name)
            if args.first_second:
                first = bench.first_second(args.recipients or FIRST_SECOND_ROW[0],
                                           [NOTIFIER] + ([GO_PEER] if args.go_peer else []))
            rows, rounds = [], {}
            if args.concurrency_rows:
                rows = bench.concurrency_rows()
                old = [(args.old_name, args.old_notifier, None, BENCH_CA)] \
                    if args.old_notifier else []
                for n, count in ALTERNATED_ROUNDS.items():
                    ours = [(program_name(c, system), None, c, system)
                            for system in (BENCH_CA, SYSTEM_CAS) for c in (1, CPU_TARGET_C)]
                    if n != WALL_TARGET_N:
                        ours = ours[:1]
                    if len(old + ours) > 1:
                        rounds[n] = bench.alternated(n, old + ours, count)
            preparations = []
            for n in preparation_counts:
                print(f"preparation, N = {n} ...", file=sys.stderr, flush=True)
                preparations.append(bench.preparation(n))
        finally:
            bench.stop()

    cpu_model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                      if line.startswith("model name")), "unknown")
    print(f"machine: {os.cpu_count()} CPUs, {cpu_model}")
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    invalid = False
    if not args.preparation_only and not args.concurrency_only and not beside:
        invalid = print_delivery(results, empty, bare, args.latency_ms)
    if peer_rows is not None:
        invalid = print_peer_rows(peer_rows, reads, overridden) or invalid
    if paired is not None:
        invalid = print_c1_paired(paired, args.paired_name, overridden) or invalid
    if first is not None:
        invalid = print_first_second(first, args.recipients is not None) or invalid
    if args.concurrency_rows:
        invalid = print_concurrency(rows, rounds, args.old_name) or invalid
    invalid = print_preparation(preparations) or invalid
    return 1 if invalid else 0

if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted; everything started was stopped", file=sys.stderr)
        sys.exit(130)
