#!/usr/bin/env python3
"""How long the journal's sync holds up the sends in flight: notifier at NOTIFIER_CONCURRENCY=256
with a journal, against the end-to-end stand-ins (a real memcached, WeChat over TLS answering each
post 50 ms after it came), with bench/turn_shim.cpp preloaded to time every turn of the run's one
loop and every sync. Each row: the journal on this machine's disk as it is, then with every sync
made slow on purpose. A turn with a sync in it is time no answer of a send in flight is read.

The shim can slow only the syncs the program waits for (fsync, fdatasync); a sync handed to the
kernel (io_uring) goes on beside the loop. With --disk-load, another process writes 64 MiB at a
time to the same disk and syncs each, for as long as each run lasts, so that every sync on that
disk is slow whichever way it is made: the row then says what a busy disk costs the loop.

    bench/sync_stall.py [--recipients N] [--journal-parent DIR] [--delays-ms 0,50,200]
                        [--disk-load]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

# The other process of --disk-load: writes and syncs 64 MiB blocks until it is stopped.
DISK_LOAD = """
import os, sys
block = b"x" * (64 << 20)
with open(sys.argv[1], "wb") as f:
    while True:
        f.write(block)
        f.flush()
        os.fsync(f.fileno())
        if f.tell() > (1 << 30):
            f.seek(0)
"""

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import TEST_APP_ID  # noqa: E402
from standins.memcached import MemcachedServer  # noqa: E402
from standins.operator_server import OperatorServer, answer  # noqa: E402
from standins.tls import ScratchAuthority  # noqa: E402
from standins.wechat import WechatStandin  # noqa: E402
from run_inputs import BUILD, write_run_inputs  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--recipients", type=int, default=3000)
    parser.add_argument("--journal-parent", default="/var/tmp",
                        help="a directory on the disk to measure (not a tmpfs)")
    parser.add_argument("--delays-ms", default="0,50,200")
    parser.add_argument("--disk-load", action="store_true",
                        help="another process writes and syncs on the same disk during each run")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="notifier-sync-stall-")
    shim = os.path.join(work, "turn_shim.so")
    subprocess.run(["g++", "-std=c++20", "-O2", "-shared", "-fPIC", "-o", shim,
                    os.path.join(ROOT, "bench", "turn_shim.cpp"), "-ldl"], check=True)
    key_env, config, message = write_run_inputs(work, args.recipients, "oSyncStall")

    ca = ScratchAuthority()
    memcached = MemcachedServer(os.path.join(work, "memcached.log"), verbose=False)
    memcached.set(TEST_APP_ID, json.dumps({"value": "TOKEN-sync-stall", "errmsg": ""}))
    operator = OperatorServer(lambda index, raw: answer(200, reason="OK"))
    wechat = WechatStandin(*ca.cert, latency=0.05)
    try:
        print(f"{args.recipients} recipients, C = 256, WeChat answering in 50 ms, journal under "
              f"{args.journal_parent}" + (", the disk busy" if args.disk_load else ""))
        for delay in [int(d) for d in args.delays_ms.split(",")]:
            journal = tempfile.mkdtemp(prefix="journal-", dir=args.journal_parent)
            os.chmod(journal, 0o700)
            report = os.path.join(work, f"turns-{delay}.txt")
            env = dict(key_env, PATH=os.environ.get("PATH", "/usr/bin:/bin"),
                       NOTIFIER_MESSAGE_FILE=message, NOTIFIER_CONFIG_FILE=config,
                       NOTIFIER_STATUS_HOST=operator.authority,
                       NOTIFIER_TOKEN_CACHE=memcached.address, NOTIFIER_APP_ID=TEST_APP_ID,
                       NOTIFIER_WECHAT_API=wechat.url, SSL_CERT_FILE=ca.cert_file,
                       NOTIFIER_CONCURRENCY="256", NOTIFIER_JOURNAL_DIR=journal,
                       LD_PRELOAD=shim, TURN_SHIM_REPORT=report,
                       TURN_SHIM_SYNC_DELAY_MS=str(delay))
            load = None
            if args.disk_load:
                load = subprocess.Popen([sys.executable, "-c", DISK_LOAD,
                                         journal + "-disk-load"])
            try:
                run = subprocess.run([os.path.join(BUILD, "notifier")], env=env,
                                     capture_output=True, timeout=600)
            finally:
                if load:
                    load.kill()
                    load.wait()
            subprocess.run(["rm", "-rf", journal, journal + "-disk-load"])
            if run.returncode != 0 or run.stdout != b"200\n":
                print(f"  sync +{delay} ms: NO: the run did not end as it should: {run}")
                return 1
            # Sends that failed because the loop stood still (a token read past its 100 ms)
            # are part of what is measured.
            failed = [line for line in run.stderr.decode().splitlines()
                      if " deliveries failed: " in line]
            with open(report) as f:
                fields = f.read().split()
            figures = dict(zip(fields[::2], fields[1::2]))
            print(f"  sync +{delay:>3} ms: {figures['syncs']} syncs on the loop, longest "
                  f"{figures['longest_sync_ms']} ms; longest turn {figures['longest_turn_ms']} ms "
                  f"(with a sync {figures['longest_turn_with_sync_ms']} ms, without "
                  f"{figures['longest_turn_without_sync_ms']} ms) of {figures['turns']} turns"
                  + (f"; {failed[0].removeprefix('notifier: ')}" if failed else ""))
    finally:
        wechat.stop()
        operator.stop()
        memcached.stop()
        ca.remove()
        subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
