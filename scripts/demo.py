"""One run of notifier against local stand-ins; see demo.sh. Everything lives in a temporary
directory and on free loopback ports, and everything started here is stopped here, by process id
for memcached, also when the run is interrupted."""

import argparse
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from standins.memcached import MemcachedServer  # noqa: E402
from standins.operator_server import OperatorServer, answer  # noqa: E402
from standins.tls import CertificateAuthority  # noqa: E402
from standins.wechat import QUOTA_PATH, WechatStandin  # noqa: E402

APP_ID = "wx" + secrets.token_hex(8)
MESSAGE = "系统通知：今晚 22:00 至 23:00 维护，期间服务暂停。Maintenance tonight 22:00-23:00.\n"
# Shaped like real OpenIDs (28 letters, digits, - and _), as notifier-encipher expects.
RECIPIENTS = [f"oDemoFollower{n:04d}".ljust(28, "_") for n in range(1, 4)]


def stop_on_signals():
    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--notifier", required=True)
    parser.add_argument("--encipher", required=True)
    args = parser.parse_args()
    stop_on_signals()

    with tempfile.TemporaryDirectory(prefix="notifier-demo-") as work:
        # A throwaway key and IV: the demo's identifiers mean nothing anywhere else.
        key = secrets.token_hex(16)
        iv = secrets.token_hex(16)
        ca = CertificateAuthority(work)
        cert, cert_key = ca.issue("wechat stand-in")

        with MemcachedServer(os.path.join(work, "memcached.log")) as cache, \
                OperatorServer(lambda index, raw: answer(200, reason="OK")) as operator, \
                WechatStandin(cert, cert_key) as wechat:
            message_file = os.path.join(work, "test.txt")
            with open(message_file, "w", encoding="utf-8") as f:
                f.write(MESSAGE)
            cipher_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                          "NOTIFIER_IDENTIFIER_KEY": key, "NOTIFIER_IDENTIFIER_IV": iv}
            config = subprocess.run([os.path.abspath(args.encipher)], env=cipher_env, check=True,
                                    input="\n".join(RECIPIENTS) + "\n", capture_output=True,
                                    text=True).stdout
            config_file = os.path.join(work, "conf.json")
            with open(config_file, "w") as f:
                f.write(config)
            cache.set(APP_ID, json.dumps({"value": "demo-" + secrets.token_hex(12), "errmsg": ""}))

            env = dict(cipher_env,
                       NOTIFIER_MESSAGE_FILE=message_file,
                       NOTIFIER_CONFIG_FILE=config_file,
                       NOTIFIER_STATUS_HOST=operator.authority,
                       NOTIFIER_TOKEN_CACHE=cache.address,
                       NOTIFIER_APP_ID=APP_ID,
                       NOTIFIER_WECHAT_API=wechat.url,
                       SSL_CERT_FILE=ca.cert_file)
            print(f"configuration ({len(RECIPIENTS)} recipients, enciphered): {config_file}")
            print(f"message: {MESSAGE.strip()}")
            print("$ notifier --check")
            check = subprocess.run([os.path.abspath(args.notifier), "--check"], env=env,
                                   capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
            sys.stdout.write(check.stdout.decode(errors="replace"))
            print(f"exit status: {check.returncode}")
            print("$ notifier")
            run = subprocess.run([os.path.abspath(args.notifier)], env=env, capture_output=True,
                                 stdin=subprocess.DEVNULL, timeout=120)
            sys.stdout.write(run.stdout.decode(errors="replace"))
            sys.stdout.write("".join("  (stderr) " + line + "\n"
                                     for line in run.stderr.decode(errors="replace").splitlines()))
            print(f"exit status: {run.returncode}")
            # The check's one question of the quota is no message.
            messages = [p for p in wechat.posts() if p.path != QUOTA_PATH]
            print(f"token cache reads: {cache.reads()}; WeChat received {len(messages)} "
                  "messages:")
            # Recipients by their place in the list, as notifier itself names them: an OpenID is
            # not for printing, even a made-up one.
            places = {openid: place for place, openid in enumerate(RECIPIENTS, start=1)}
            for post in messages:
                body = post.json()
                place = places.get(body["touser"], "?")
                print(f"  to recipient {place}: {body['text']['content']!r}")
            delivered = sorted(places.get(p.json()["touser"]) or 0 for p in messages)
            ok = check.returncode == 0 and run.returncode == 0
            return 0 if ok and delivered == list(places.values()) else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted; everything started was stopped", file=sys.stderr)
        sys.exit(130)
