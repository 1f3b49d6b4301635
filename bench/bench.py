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

NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
events {{ worker_connections 256; }}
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
  log_format bench escape=json
    '{{"connection":$connection,"msec":$msec,"request_time":$request_time,"status":$status,'
    '"method":"$request_method","uri":"$request_uri","body":"$request_body"}}';

  upstream answer {{
    server unix:{dir}/answer.sock;
    keepalive 4;
  }}
  # WeChat's answer to every post, behind the TLS endpoint: proxying to it is what makes nginx
  # read each body, so that the access log can hold it.
  server {{
    listen unix:{dir}/answer.sock;
    location / {{
      default_type application/json;
      return 200 '{{"errcode":0,"errmsg":"ok"}}';
    }}
  }}
  # The operator API server's status URL.
  server {{
    listen 127.0.0.1:{status_port};
    access_log {dir}/status.log bench;
    location = /user/update/ {{
      default_type text/plain;
      return 200 'up';
    }}
  }}
  # WeChat's send endpoint: the program's, logged; the floor's, the same but not logged.
  server {{
    listen 127.0.0.1:{wechat_port} ssl;
    listen 127.0.0.1:{floor_port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {cert_key};
    set $log_it 0;
    if ($server_port = {wechat_port}) {{ set $log_it 1; }}
    access_log {dir}/posts.log bench if=$log_it;
    location = {send_path} {{
      proxy_pass http://answer;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
"""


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


def run_timed(command, env, time_file):
    """Runs `command` under /usr/bin/time -v; returns (monotonic start, completed process)."""
    started = time.monotonic()
    completed = subprocess.run(["/usr/bin/time", "-v", "-o", time_file, *command], env=env,
                               stdin=subprocess.DEVNULL, capture_output=True)
    return started, completed


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        ca = CertificateAuthority(work, name="bench CA")
        self.ca_file = ca.cert_file
        cert, cert_key = ca.issue("bench wechat")
        self.status_port, self.wechat_port, self.floor_port = free_port(), free_port(), free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=work, status_port=self.status_port,
                                      wechat_port=self.wechat_port, floor_port=self.floor_port,
                                      cert=cert, cert_key=cert_key, send_path=SEND_PATH))
        self.nginx = subprocess.Popen(["nginx", "-p", work, "-e", os.path.join(work, "nginx-error.log"),
                                       "-c", conf], stdin=subprocess.DEVNULL)
        for port in (self.status_port, self.wechat_port, self.floor_port):
            wait_listening(port, self.nginx)
        # No command log: it would cost the cache more than the reads themselves.
        self.memcached = MemcachedServer(os.path.join(work, "memcached.log"), verbose=False)
        self.memcached.set(APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))
        self.message_file = os.path.join(work, "test.txt")
        with open(self.message_file, "w", encoding="utf-8") as f:
            f.write(MESSAGE)

    def stop(self):
        stop(self.nginx)
        self.memcached.stop()

    def env(self, config_file):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "NOTIFIER_MESSAGE_FILE": self.message_file,
                "NOTIFIER_CONFIG_FILE": config_file,
                "NOTIFIER_STATUS_HOST": f"127.0.0.1:{self.status_port}",
                "NOTIFIER_TOKEN_CACHE": f"127.0.0.1:{self.memcached.port}",
                "NOTIFIER_APP_ID": APP_ID,
                "NOTIFIER_WECHAT_API": f"https://127.0.0.1:{self.wechat_port}",
                "NOTIFIER_IDENTIFIER_KEY": KEY,
                "NOTIFIER_IDENTIFIER_IV": IV,
                "SSL_CERT_FILE": self.ca_file}

    def config_for(self, n):
        path = os.path.join(self.work, f"conf-{n}.json")
        env = {"PATH": os.environ.get("PATH", ""), "NOTIFIER_IDENTIFIER_KEY": KEY,
               "NOTIFIER_IDENTIFIER_IV": IV}
        with open(path, "w") as f:
            subprocess.run([self.args.encipher], input="\n".join(openids(n)) + "\n", text=True,
                           env=env, stdout=f, check=True)
        return path

    def floor(self):
        """Microseconds of one memcached get and of one keep-alive HTTPS POST, measured now."""
        get = float(subprocess.run([self.args.floor_get, "127.0.0.1", str(self.memcached.port),
                                    APP_ID, str(FLOOR_GETS)], capture_output=True, text=True,
                                   check=True).stdout)
        wrk = subprocess.run(
            ["wrk", "-t1", "-c1", f"-d{FLOOR_POST_SECONDS}s", "-s", os.path.join(HERE, "post.lua"),
             f"https://127.0.0.1:{self.floor_port}{SEND_PATH}?access_token={TOKEN}"],
            env=dict(os.environ, BENCH_POST_BODY=body_for(openids(1)[0])),
            capture_output=True, text=True, check=True).stdout
        if "Non-2xx" in wrk or "Socket errors" in wrk:
            raise RuntimeError("wrk's posts failed:\n" + wrk)
        rate = next(float(line.split()[1]) for line in wrk.splitlines()
                    if line.startswith("Requests/sec:"))
        return get, 1e6 / rate

    def run(self, n):
        config = self.config_for(n)
        get_us, post_us = self.floor()
        for log in ("posts.log", "status.log"):
            open(os.path.join(self.work, log), "w").close()
        before = self.memcached.stats()
        time_file = os.path.join(self.work, "time.txt")
        run = subprocess.run(["/usr/bin/time", "-v", "-o", time_file, *self.args.wrap.split(),
                              self.args.notifier],
                             env=self.env(config), stdin=subprocess.DEVNULL, capture_output=True)
        after = self.memcached.stats()
        reads = int(after["cmd_get"]) - int(before["cmd_get"])
        # The second stats() call's own connection is counted in its figures.
        cache_connections = (int(after["total_connections"]) -
                             int(before["total_connections"]) - 1)
        wall, user, system, rss_kb = time_v(time_file)
        cpu = user + system
        # nginx writes a request's log line when it has answered it.
        time.sleep(0.2)
        posts = [r for r in read_log(os.path.join(self.work, "posts.log"))]
        status = read_log(os.path.join(self.work, "status.log"))

        faults = []
        if run.returncode != 0:
            faults.append(f"exit status {run.returncode}")
        if run.stdout != b"200\n":
            faults.append(f"standard output {run.stdout[:80]!r}")
        if run.stderr:
            faults.append(f"standard error {run.stderr[:200]!r}")
        if len(status) != 1:
            faults.append(f"{len(status)} status checks")
        if len(posts) != n:
            faults.append(f"{len(posts)} posts")
        bad = sum(1 for p, openid in zip(posts, openids(n))
                  if p["method"] != "POST" or p["status"] != 200 or p["body"] != body_for(openid)
                  or p["uri"] != f"{SEND_PATH}?access_token={TOKEN}")
        if bad:
            faults.append(f"{bad} posts not as sent")
        if reads != n:
            faults.append(f"{reads} token reads")
        if cache_connections != 1:
            faults.append(f"{cache_connections} memcached connections")
        connections = len({p["connection"] for p in posts})
        if connections != 1:
            faults.append(f"{connections} TLS connections")

        floor_s = n * (get_us + post_us) / 1e6
        delivery = None
        if status and posts:
            started = status[0]["msec"] - status[0]["request_time"]
            delivery = max(p["msec"] for p in posts) - started
        return {"n": n, "wall": wall, "cpu": cpu, "user": user, "system": system, "rss_kb": rss_kb, "delivery": delivery,
                "get_us": get_us, "post_us": post_us, "floor": floor_s,
                "connections": connections, "faults": faults}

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--notifier", required=True)
    parser.add_argument("--encipher", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--floor-get", required=True)
    parser.add_argument("--wrap", default="",
                        help="a command that notifier runs under, e.g. 'perf record -g -o FILE --'")
    parser.add_argument("--preparation", default="100000,1000000",
                        help="recipient counts of the preparation rows, comma-separated; '' for none")
    parser.add_argument("--preparation-only", action="store_true",
                        help="only the preparation rows: no delivery, no empty-list runs")
    parser.add_argument("counts", nargs="*", type=int, default=[1000, 10000, 100000])
    args = parser.parse_args()
    preparation_counts = [int(n) for n in args.preparation.split(",") if n.strip()]
    if args.preparation_only:
        args.counts = []

    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    with tempfile.TemporaryDirectory(prefix="notifier-bench-") as work:
        bench = Bench(args, work)
        try:
            results = []
            for n in args.counts:
                print(f"N = {n} ...", file=sys.stderr, flush=True)
                results.append(bench.run(n))
            if not args.preparation_only:
                empty, bare = bench.empty_list()
            preparations = []
            for n in preparation_counts:
                print(f"preparation, N = {n} ...", file=sys.stderr, flush=True)
                preparations.append(bench.preparation(n))
        finally:
            bench.stop()

    cpu_model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                      if line.startswith("model name")), "unknown")
    print(f"machine: {os.cpu_count()} CPUs, {cpu_model}")
    if args.preparation_only:
        return 1 if print_preparation(preparations) else 0
    header = ("| N | wall ms | wall µs/rcpt | CPU (user+sys) ms | CPU µs/rcpt | peak RSS MiB | "
              "check+pairs ms | µs/rcpt | floor get µs | floor post µs | floor(N) ms | "
              "check+pairs / floor | wall / floor | TLS conns | valid |")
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
              f"{r['connections']} | {'yes' if not r['faults'] else 'NO: ' + '; '.join(r['faults'])} |")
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
    print(f"  empty list <= 1.2 x bare program: {empty / bare:.2f} x: {verdict(empty <= 1.2 * bare)}")
    preparation_invalid = print_preparation(preparations)
    return 1 if invalid or preparation_invalid else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted; everything started was stopped", file=sys.stderr)
        sys.exit(130)
