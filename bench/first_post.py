#!/usr/bin/env python3
"""How soon the first post goes out when WeChat's name takes 200 ms to look up, and whether every
send at once fits the descriptor budget: notifier at NOTIFIER_CONCURRENCY=256 under
`ulimit -n 290` (256 and the margin the run asks for), 600 recipients, WeChat named wechat.test,
a name server stand-in answering each question after 200 ms. Prints the failures, the questions
asked, the time from the first question to the first post, and what the target allows: the lookup
plus one TLS handshake (the handshake timed against the same WeChat stand-in, the median of 20).
Needs root (the stand-in name server listens on port 53; the run sees it in a private mount
namespace).

    bench/first_post.py [--recipients 600] [--lookup-ms 200]
"""

import argparse
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import TEST_APP_ID  # noqa: E402
from standins import private_mount_unavailable  # noqa: E402
from standins.memcached import MemcachedServer  # noqa: E402
from standins.operator_server import OperatorServer, answer  # noqa: E402
from standins.silent_resolver import SilentResolver  # noqa: E402
from standins.tls import ScratchAuthority  # noqa: E402
from standins.wechat import WechatStandin  # noqa: E402
from run_inputs import BUILD, write_run_inputs  # noqa: E402


def handshake_ms(port, ca_file, times=20):
    context = ssl.create_default_context(cafile=ca_file)
    took = []
    for _ in range(times):
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", port)) as raw:
            with context.wrap_socket(raw, server_hostname="wechat.test"):
                took.append((time.monotonic() - start) * 1000)
    return statistics.median(took)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--recipients", type=int, default=600)
    parser.add_argument("--lookup-ms", type=int, default=200)
    args = parser.parse_args()
    reason = private_mount_unavailable()
    if reason:
        print(f"cannot run here: {reason}")
        return 1

    work = tempfile.mkdtemp(prefix="notifier-first-post-")
    key_env, config, message = write_run_inputs(work, args.recipients, "oFirstPost")

    ca = ScratchAuthority()
    resolver = SilentResolver(work)
    memcached = MemcachedServer(os.path.join(work, "memcached.log"), verbose=False)
    memcached.set(TEST_APP_ID, json.dumps({"value": "TOKEN-first-post", "errmsg": ""}))
    operator = OperatorServer(lambda index, raw: answer(200, reason="OK"))
    wechat = WechatStandin(*ca.issue("wechat-test", alt_names=("DNS:wechat.test",)),
                           latency=0.05)
    try:
        handshake = handshake_ms(wechat.port, ca.cert_file)
        resolver.answer_after(args.lookup_ms / 1000)
        env = dict(key_env, PATH=os.environ.get("PATH", "/usr/bin:/bin"),
                   NOTIFIER_MESSAGE_FILE=message, NOTIFIER_CONFIG_FILE=config,
                   NOTIFIER_STATUS_HOST=operator.authority,
                   NOTIFIER_TOKEN_CACHE=memcached.address, NOTIFIER_APP_ID=TEST_APP_ID,
                   NOTIFIER_WECHAT_API=f"https://wechat.test:{wechat.port}",
                   SSL_CERT_FILE=ca.cert_file, NOTIFIER_CONCURRENCY="256")
        command = resolver.command(["sh", "-c", 'ulimit -n 290 && exec "$@"', "sh",
                                    os.path.join(BUILD, "notifier")])
        run = subprocess.run(command, env=env, capture_output=True, timeout=600)
        posts = [p for p in wechat.posts() if "custom/send" in p.path]
        failed = [line for line in run.stderr.decode().splitlines() if "failed" in line]
        first_question = min(resolver.asked_at) if resolver.asked_at else None
        first_post = min(p.received for p in posts) if posts else None
        print(f"{args.recipients} recipients, C = 256, ulimit -n 290, a {args.lookup_ms} ms "
              f"lookup; load {os.getloadavg()[0]:.2f}")
        print(f"  exit {run.returncode}, stdout {run.stdout!r}, {len(posts)} posts taken, "
              f"failure lines: {failed[:2] or 'none'}")
        print(f"  questions asked: {resolver.names_asked()}")
        if first_question is not None and first_post is not None:
            print(f"  first post {1000 * (first_post - first_question):.1f} ms after the first "
                  f"question; the lookup plus one handshake: {args.lookup_ms} + {handshake:.1f} "
                  f"= {args.lookup_ms + handshake:.1f} ms")
    finally:
        wechat.stop()
        operator.stop()
        memcached.stop()
        resolver.stop()
        ca.remove()
        subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
