"""The Debian package as an operator gets it: built by CPack from this build, unpacked into a
scratch root, its dependencies and its commands checked from there."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

CPACK = os.environ.get("CPACK_COMMAND", "cpack")
CPACK_CONFIG = os.environ["CPACK_CONFIG"]
VERSION = os.environ["NOTIFIER_VERSION"]
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="notifier-package-")
        built = subprocess.run([CPACK, "--config", CPACK_CONFIG, "-G", "DEB",
                                "-B", os.path.join(cls.dir, "out")],
                               capture_output=True, text=True, timeout=240)
        if built.returncode != 0:
            shutil.rmtree(cls.dir, True)
            raise AssertionError(f"cpack failed:\n{built.stdout}\n{built.stderr}")
        debs = [name for name in os.listdir(os.path.join(cls.dir, "out"))
                if name.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.dir, "out", debs[0])
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True,
                              text=True, check=True).stdout.strip()

    def run_installed(self, command, *args):
        """Runs a command of the unpacked package with nothing of this machine's settings."""
        return subprocess.run([os.path.join(self.root, "usr", "bin", command), *args],
                              env={"PATH": "/usr/bin:/bin"}, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=30)

    def depends(self):
        """Depends as {package: version constraint}."""
        fields = [d.strip() for d in self.field("Depends").split(",") if d.strip()]
        return dict(re.fullmatch(r"([a-z0-9.+-]+)(?: \((.*)\))?", d).groups() for d in fields)

    def needed_libraries(self):
        """The shared libraries that the installed commands load, by soname."""
        needed = set()
        for command in ["notifier", "notifier-encipher"]:
            dynamic = subprocess.run(["readelf", "-d", os.path.join(self.root, "usr/bin", command)],
                                     capture_output=True, text=True, check=True).stdout
            needed.update(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
        return needed

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "notifier")
        self.assertEqual(self.field("Version"), VERSION)

    def test_every_linked_library_has_its_package_in_depends(self):
        depends = self.depends()
        for soname in sorted(self.needed_libraries()):
            with self.subTest(soname):
                owners = subprocess.run(["dpkg", "-S", "*/" + soname], capture_output=True,
                                        text=True).stdout
                packages = {line.split(":")[0] for line in owners.splitlines()}
                self.assertTrue(packages, f"no installed package holds {soname}")
                self.assertTrue(packages & depends.keys(),
                                f"{soname} ({packages}) missing from Depends {depends}")
                for package in packages & depends.keys():
                    self.assertRegex(depends[package] or "", r"^>= ", package)

    def test_depends_names_libcurl_and_no_memcached_client(self):
        needed = self.needed_libraries()
        self.assertTrue(any(soname.startswith("libcurl.so") for soname in needed), needed)
        self.assertTrue(any(name.startswith("libcurl") for name in self.depends()),
                        f"no libcurl in Depends: {self.depends()}")
        # The token cache is read over a connection of the program's own.
        self.assertFalse(any("memcached" in soname for soname in needed), needed)
        self.assertFalse(any("memcached" in name for name in self.depends()), self.depends())

    def test_the_installed_commands_run(self):
        version = self.run_installed("notifier", "--version")
        self.assertEqual((version.returncode, version.stdout, version.stderr),
                         (0, f"notifier {VERSION}\n".encode(), b""))
        help_text = self.run_installed("notifier-encipher", "--help")
        self.assertEqual(help_text.returncode, 0, help_text)
        self.assertTrue(help_text.stdout.startswith(b"Usage: notifier-encipher"), help_text)

    def test_files_in_place_and_manual_pages_free_of_roff_warnings(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        for path in ["./usr/bin/notifier", "./usr/bin/notifier-encipher",
                     "./usr/share/man/man1/notifier.1.gz",
                     "./usr/share/man/man1/notifier-encipher.1.gz",
                     "./usr/share/doc/notifier/examples/systemd/notifier.service",
                     "./usr/share/doc/notifier/examples/systemd/notifier.timer",
                     "./usr/share/doc/notifier/examples/systemd/notifier.env.example"]:
            self.assertRegex(listing, r"(?m) " + re.escape(path) + "$")
        for page in ["notifier.1.gz", "notifier-encipher.1.gz"]:
            with self.subTest(page):
                with gzip.open(os.path.join(self.root, "usr/share/man/man1", page)) as f:
                    source = f.read()
                self.assertIn(f"notifier {VERSION}".encode(), source)
                rendered = subprocess.run(["groff", "-k", "-man", "-Tutf8", "-ww", "-z"],
                                          input=source, capture_output=True, timeout=30)
                self.assertEqual((rendered.returncode, rendered.stderr), (0, b""))

    def test_manual_page_lists_every_setting_of_the_readme(self):
        with open(README, encoding="utf-8") as f:
            readme_settings = set(re.findall(r"(?m)^\| `(NOTIFIER_[A-Z_]+)` \|", f.read()))
        self.assertTrue(readme_settings)
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/notifier.1.gz"), "rt",
                       encoding="utf-8") as f:
            page = f.read()
        environment = page.split(".SH ENVIRONMENT", 1)[1].split(".SH ", 1)[0]
        page_settings = set(re.findall(r"(?m)^\.B (NOTIFIER_[A-Z_]+)$", environment))
        self.assertEqual(page_settings, readme_settings)


if __name__ == "__main__":
    unittest.main()
