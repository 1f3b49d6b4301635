"""The README's deployment with the example systemd units, followed as written on a machine without
systemd running: the settings file made from the example, the configuration and the key root's
(0600) and handed over as credentials, and each unit's command run as systemd would run it (its
dynamic user, its Environment= and EnvironmentFile=, its UMask=, its state directory, its
SuccessExitStatus=), against real stand-ins of the servers on loopback. A list larger than the
day's quota goes out over two days, the check and a broadcast by hand as root leave nothing in
the service's state directory, and the check as the service's user passes.

Runs as root, which plays systemd; the dynamic user is a made-up uid."""

import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CONTRIB = os.path.join(HERE, "..", "..", "contrib", "systemd")
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from standins.memcached import MemcachedServer  # noqa: E402
from standins.operator_server import OperatorServer, answer  # noqa: E402
from standins.tls import ScratchAuthority  # noqa: E402
from standins.wechat import OK, QUOTA, QUOTA_PATH, WechatStandin  # noqa: E402

NOTIFIER_BIN = os.path.abspath(os.environ.get("NOTIFIER_BIN", harness.NOTIFIER_BIN))
SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test
DYNAMIC_USER = 61234
QUOTA_USED = (200, {"errcode": 45009, "errmsg": "reach max api daily quota limit"})
TOKEN = "TOKEN-deployment-0123456789abcdef"
FOLLOWERS = [f"oDeploymentFollower{k:09d}" for k in range(1, 6)]


def unit_settings(unit):
    """The unit file's settings as (name, value) pairs in order, comments and sections left out."""
    with open(os.path.join(CONTRIB, unit), encoding="utf-8") as f:
        return [tuple(line.split("=", 1)) for line in f.read().splitlines()
                if line and not line.startswith(("#", "["))]


def environment_file(path):
    """An EnvironmentFile= as systemd reads the example's form: NAME=value a line, comments and
    blank lines passed over, a value in single quotes taken as it stands."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, _, value = line.partition("=")
            if len(value) >= 2 and value[0] == value[-1] == "'":
                value = value[1:-1]
            values[name] = value
    return values


class DeploymentTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="notifier-deployment-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.chmod(self.root, 0o755)
        self.servers()
        self.install()

    def path(self, absolute):
        """Where an absolute path of the machine lies in the scratch root."""
        return os.path.join(self.root, absolute.lstrip("/"))

    def servers(self):
        self.ca = ScratchAuthority()
        self.addCleanup(self.ca.remove)
        self.memcached = MemcachedServer(os.path.join(self.root, "memcached.log"), verbose=False)
        self.addCleanup(self.memcached.stop)
        self.memcached.set(harness.TEST_APP_ID, json.dumps({"value": TOKEN, "errmsg": ""}))
        self.operator = OperatorServer(lambda index, raw: answer(200, reason="OK"))
        self.addCleanup(self.operator.stop)
        self.quota_used = True
        self.posted = 0

        def respond(request):
            if request.path.startswith(QUOTA_PATH):
                return QUOTA
            self.posted += 1
            return QUOTA_USED if self.quota_used and self.posted > 2 else OK

        self.wechat = WechatStandin(*self.ca.cert, answers=[respond] * 1000)
        self.addCleanup(self.wechat.stop)

    def install(self):
        """The README's steps, as root: the settings file from the example with every placeholder
        replaced, the key and the configuration root's 0600, the message file 0644."""
        os.makedirs(self.path("/etc/notifier"), mode=0o700)
        os.chmod(self.path("/etc/notifier"), 0o700)
        key_file = self.path("/etc/notifier/identifier.key")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(harness.TEST_KEY + "\n")
        config = self.path("/etc/conf.json")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(harness.config_json([harness.encipher(r) for r in FOLLOWERS]))
        with open(self.path("/etc/test.txt"), "w", encoding="utf-8") as f:
            f.write("notice")
        os.chmod(self.path("/etc/test.txt"), 0o644)
        authority = shutil.copy(self.ca.cert_file, self.path("/etc/wechat-standin.pem"))
        os.chmod(authority, 0o644)
        # systemd's StateDirectory= of a dynamic user: /var/lib/private/notifier, owned by the
        # user, and /var/lib/notifier a link to it. /var/lib/private is closed to other users;
        # the service's own mount namespace lets it through, which here a search permission does.
        os.makedirs(self.path("/var/lib/private/notifier"))
        os.chmod(self.path("/var/lib/private"), 0o711)
        os.chown(self.path("/var/lib/private/notifier"), DYNAMIC_USER, DYNAMIC_USER)
        os.chmod(self.path("/var/lib/private/notifier"), 0o755)
        os.symlink("private/notifier", self.path("/var/lib/notifier"))
        self.state = self.path("/var/lib/private/notifier")

        with open(os.path.join(CONTRIB, "notifier.env.example"), encoding="utf-8") as f:
            example = f.read()
        replaced = {
            "NOTIFIER_MESSAGE_FILE=/etc/test.txt": f"NOTIFIER_MESSAGE_FILE={self.path('/etc/test.txt')}",
            "NOTIFIER_STATUS_HOST=api.operator.example":
                f"NOTIFIER_STATUS_HOST={self.operator.authority}",
            "NOTIFIER_TOKEN_CACHE=localhost:11211": f"NOTIFIER_TOKEN_CACHE={self.memcached.address}",
            "NOTIFIER_APP_ID=wx0000000000000000": f"NOTIFIER_APP_ID={harness.TEST_APP_ID}",
            "NOTIFIER_IDENTIFIER_IV=REPLACE-ME": f"NOTIFIER_IDENTIFIER_IV={harness.TEST_IV}",
            "NOTIFIER_JOURNAL_DIR=/var/lib/notifier":
                f"NOTIFIER_JOURNAL_DIR={self.path('/var/lib/notifier')}",
        }
        for placeholder, value in replaced.items():
            self.assertIn(placeholder + "\n", example)
            example = example.replace(placeholder + "\n", value + "\n")
        self.assertNotIn("REPLACE-ME", example.split("\n# ", 1)[1])
        # A list larger than the day's quota, and the stand-in of WeChat.
        example += ("NOTIFIER_RESPECT_LIMITS=1\n"
                    f"NOTIFIER_WECHAT_API={self.wechat.url}\nSSL_CERT_FILE={authority}\n")
        settings = self.path("/etc/notifier/notifier.env")
        with open(os.open(settings, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(example)

    def start(self, unit, *args, uid=DYNAMIC_USER):
        """Runs the unit's command as systemd would, `args` behind it (notifier --check by hand,
        as the README's as_service does); returns (exit status, stdout, stderr, success by the
        unit's SuccessExitStatus=)."""
        settings = unit_settings(unit)
        values = {}
        for name, value in settings:
            values.setdefault(name, []).append(value)
        self.assertEqual(values["DynamicUser"], ["yes"])
        self.assertEqual(values["StateDirectory"], ["notifier"])
        credentials = self.path(f"/run/credentials/{unit}")
        os.makedirs(credentials)
        self.addCleanup(shutil.rmtree, self.path("/run"), True)
        for credential in values["LoadCredential"]:
            name, source = credential.split(":", 1)
            copy = os.path.join(credentials, name)
            shutil.copyfile(self.path(source), copy)
            os.chown(copy, uid, uid)
            os.chmod(copy, 0o400)
        os.chown(credentials, uid, uid)
        os.chmod(credentials, 0o500)

        environment = {"PATH": "/usr/bin:/bin"}
        for assignment in values.get("Environment", []):
            for word in shlex.split(assignment.replace("%d", credentials)):
                name, _, value = word.partition("=")
                environment[name] = value
        # Settings from the file override Environment='s.
        [settings_file] = values["EnvironmentFile"]
        environment.update(environment_file(self.path(settings_file)))
        [command] = values["ExecStart"]
        argv = shlex.split(command) + list(args)
        self.assertEqual(argv[0], "/usr/bin/notifier")
        completed = subprocess.run([NOTIFIER_BIN, *argv[1:]], env=environment, user=uid,
                                   group=uid, extra_groups=[], umask=int(values["UMask"][0], 8),
                                   cwd="/", capture_output=True, timeout=120,
                                   stdin=subprocess.DEVNULL)
        shutil.rmtree(credentials)  # gone with the unit
        success = {0} | {int(s) for s in " ".join(values.get("SuccessExitStatus", [])).split()}
        for secret in (harness.TEST_KEY, TOKEN, *FOLLOWERS):
            self.assertNotIn(secret.encode(), completed.stdout + completed.stderr)
        return (completed.returncode, completed.stdout, completed.stderr.decode(),
                completed.returncode in success)

    def state_listing(self):
        return {name: os.stat(os.path.join(self.state, name)) for name in os.listdir(self.state)}

    def test_a_list_larger_than_the_quota_goes_out_over_two_days_as_the_readme_says(self):
        # The check as the service's user, before anything: every line ok, nothing written.
        status, out, err, _ = self.start("notifier.service", "--check")
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn(b"\njournal: ok: ", out)
        self.assertEqual(self.state_listing(), {})

        # The first day: two delivered, the quota used up.
        status, out, err, success = self.start("notifier.service")
        self.assertEqual((status, out, success), (69, b"200\n", False), err)
        self.assertIn("notifier --resume sends to 3 not started", err)
        files = self.state_listing()
        self.assertEqual(len(files), 2, files)
        for name, status_of in files.items():
            # Made by the service's user under its umask: nobody else may read them.
            self.assertEqual((status_of.st_uid, stat.S_IMODE(status_of.st_mode)),
                             (DYNAMIC_USER, 0o600), name)

        # An operator as root with the service's settings, by hand: refused, nothing left.
        before = self.state_listing()
        for args in (("--check",), ("--resume",), ()):
            with self.subTest(by_hand_as_root=args):
                status, out, err, _ = self.start("notifier.service", *args, uid=0)
                self.assertEqual(self.state_listing(), before, "a file left or changed")
                self.assertIn(f"setpriv --reuid={DYNAMIC_USER} --regid={DYNAMIC_USER} "
                              "--clear-groups notifier", err if args != ("--check",) else
                              out.decode())
        posts = self.posted

        # The next day, the resume unit: the rest, nobody twice; then nobody left, no failure.
        self.quota_used = False
        status, out, err, success = self.start("notifier-resume.service")
        self.assertEqual((status, out, err, success), (0, b"200\n", "", True))
        self.assertEqual(self.posted - posts, 3)
        status, out, err, success = self.start("notifier-resume.service")
        self.assertEqual((status, success), (66, True), err)
        self.assertIn("nobody is left to send to", err)
        delivered = [json.loads(p.body)["touser"] for p in self.wechat.posts()
                     if b"touser" in p.body]
        self.assertEqual(sorted(set(delivered)), FOLLOWERS)

        # The private inputs stayed root's.
        for private in ("/etc/conf.json", "/etc/notifier/identifier.key",
                        "/etc/notifier/notifier.env"):
            status_of = os.stat(self.path(private))
            self.assertEqual((status_of.st_uid, stat.S_IMODE(status_of.st_mode)), (0, 0o600),
                             private)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("not root: cannot run the units' commands as their user")
        raise SystemExit(SKIPPED)
    unittest.main()
