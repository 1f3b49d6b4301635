"""What a bench run of notifier reads, made in a scratch directory: the enciphered list of
`recipients` made-up identifiers (`tag` and a number, 28 characters as WeChat's are) by the
built notifier-encipher, and a one-word message; with the key's environment for both."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import TEST_IV, TEST_KEY  # noqa: E402

BUILD = os.environ.get("NOTIFIER_BUILD", os.path.join(ROOT, "build"))


def write_run_inputs(work, recipients, tag):
    """Returns (key_env, config path, message path)."""
    key_env = dict(os.environ, NOTIFIER_IDENTIFIER_KEY=TEST_KEY, NOTIFIER_IDENTIFIER_IV=TEST_IV)
    openids = "".join(f"{tag}{k:0{28 - len(tag)}d}\n" for k in range(recipients))
    config = os.path.join(work, "conf.json")
    with open(config, "wb") as f:
        f.write(subprocess.run([os.path.join(BUILD, "notifier-encipher")], input=openids.encode(),
                               env=key_env, capture_output=True, check=True).stdout)
    message = os.path.join(work, "message.txt")
    with open(message, "w") as f:
        f.write("notice")
    return key_env, config, message
