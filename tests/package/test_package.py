"""The Debian package as an operator gets it: built by CPack from this build, unpacked into a
scratch root, its dependencies, commands, copyright and changelog checked from there, and the
whole package by lintian where it is installed."""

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
LICENSE = os.path.join(os.path.dirname(__file__), "..", "..", "LICENSE")
DOC = "usr/share/doc/notifier"
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
MANUAL_PAGES = ["notifier.1.gz", "notifier-encipher.1.gz"]
# The macros that set their arguments one after the other, in two fonts by turns, with no space
# between them: a space meant inside an argument must be quoted.
ALTERNATING_MACRO = re.compile(r"\.(?:BR|BI|IR|IB|RB|RI)(?=[ \t]|$)")
# In no page: marks where one argument's text ends and the next one's starts in a rendering.
ARGUMENT_MARK = "\u241e"


def deb822_paragraphs(text):
    """Paragraphs of a Debian control-style file as {field: value}; continuation lines keep their
    leading space, so a value's first line is its own."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields = {}
        for line in block.splitlines():
            if line.startswith((" ", "\t")):
                fields[name] += "\n" + line
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def words_by_paragraph(text):
    """Text as its paragraphs, each reduced to its words, so that only wrapping may differ."""
    return [" ".join(p.split()) for p in re.split(r"\n\s*\n", text.strip()) if p.strip()]


def macro_arguments(text):
    """The arguments of a macro call (`text` follows the macro's name) as groff takes them apart:
    blanks separate them, a double-quoted group is one argument in which two double quotes stand
    for one, an escape (an escaped blank too) stays within its argument, and \\" starts a
    comment."""
    arguments, i = [], 0
    while True:
        while i < len(text) and text[i] in " \t":
            i += 1
        if i == len(text) or text.startswith('\\"', i):
            return arguments
        quoted = text[i] == '"'
        i += quoted
        argument = ""
        while i < len(text):
            if quoted and text.startswith('""', i):
                argument += '"'
                i += 2
            elif (quoted and text[i] == '"') or (not quoted and text[i] in " \t"):
                i += 1 if quoted else 0
                break
            elif text.startswith('\\"', i):
                i = len(text)
            else:
                step = 2 if text[i] == "\\" else 1
                argument += text[i:i + step]
                i += step
        arguments.append(argument)


def rendered_paragraphs(source):
    """What man shows of the page `source`, as its paragraphs, each on one line with its words
    joined by single spaces: groff's man macros to UTF-8 text, without bold or underlining, on
    lines so long that no paragraph is broken."""
    rendered = subprocess.run(["groff", "-k", "-man", "-Tutf8", "-P-cbou", "-rLL=5000n"],
                              input=source.encode(), capture_output=True, timeout=30, check=True)
    return words_by_paragraph(rendered.stdout.decode())


def glued_words(pieces):
    """The words that the rendered arguments `pieces`, set one after the other, make of two of
    them where a space can only have been meant: two words of letters and digits ("themessage"),
    or a word behind a comma, semicolon, full stop, question or exclamation mark (");WeChat").
    Joining a word to its punctuation, a page's name to its section or a part set in another font
    ("host:port") is what the macros are for."""
    pieces = [piece for piece in pieces if piece]
    glued = []
    for left, right in zip(pieces, pieces[1:]):
        if left[-1].isspace() or right[0].isspace():
            continue
        last, first = left.split()[-1], right.split()[0]
        if (last.isalnum() and first.isalnum()) or (last[-1] in ",;.?!" and first[0].isalnum()):
            glued.append(last + first)
    return glued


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
        # The project's version and a Debian revision, since the package is made apart from it.
        self.assertRegex(self.field("Version"),
                         "^" + re.escape(VERSION) + r"-[0-9][0-9A-Za-z.+~]*$")

    def test_copyright_is_machine_readable_and_carries_the_licence(self):
        with open(os.path.join(self.root, DOC, "copyright"), encoding="utf-8") as f:
            header, *paragraphs = deb822_paragraphs(f.read())
        self.assertEqual(header.get("Format"), COPYRIGHT_FORMAT)
        self.assertEqual(header.get("Upstream-Name"), "notifier")
        with open(LICENSE, encoding="utf-8") as f:
            title, notice, licence = f.read().split("\n\n", 2)
        self.assertEqual(title, "MIT License")
        holder = re.fullmatch(r"Copyright \(c\) (.+)", notice).group(1)

        every_file = [p for p in paragraphs if p.get("Files") == "*"]
        self.assertEqual(len(every_file), 1, paragraphs)
        self.assertEqual(every_file[0].get("Copyright"), holder)
        self.assertEqual(every_file[0].get("License"), "Expat")
        texts = [p["License"] for p in paragraphs if "Files" not in p and "License" in p]
        expat = [t for t in texts if t.split("\n", 1)[0] == "Expat"]
        self.assertEqual(len(expat), 1, texts)
        # A line of a lone "." is an empty line of the licence.
        body = "\n".join("" if line.strip() == "." else line[1:]
                         for line in expat[0].split("\n")[1:])
        self.assertEqual(words_by_paragraph(body), words_by_paragraph(licence))
        for paragraph in paragraphs:
            if "Files" in paragraph:
                with self.subTest(paragraph["Files"]):
                    self.assertIn(paragraph["License"], [t.split("\n", 1)[0] for t in texts])

    def test_changelog_is_debian_gzipped_and_names_this_version(self):
        path = os.path.join(self.root, DOC, "changelog.Debian.gz")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
        with open(path, "rb") as f:
            compressed = f.read()
        # gzip -9n: best compression noted in the header, and neither the name nor the time.
        self.assertEqual(compressed[:3], b"\x1f\x8b\x08")
        self.assertEqual((compressed[3] & 0x08, compressed[4:8], compressed[8]),
                         (0, b"\0\0\0\0", 2))
        plain = os.path.join(self.dir, "changelog")
        with open(plain, "wb") as f:
            f.write(gzip.decompress(compressed))
        parsed = subprocess.run(["dpkg-parsechangelog", "-l", plain], capture_output=True,
                                text=True, timeout=30)
        self.assertEqual((parsed.returncode, parsed.stderr), (0, ""))
        entry = deb822_paragraphs(parsed.stdout)[0]
        self.assertEqual((entry["Source"], entry["Version"]), ("notifier", self.field("Version")))
        # A package with a Debian revision is not native: no changelog.gz beside it.
        self.assertFalse(os.path.exists(os.path.join(self.root, DOC, "changelog.gz")))

    def test_lintian_finds_no_error(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (scripts/install-deps.sh installs it)")
        checked = subprocess.run(["lintian", "--pedantic", "--info", self.deb],
                                 capture_output=True, text=True, timeout=240)
        errors = [line for line in checked.stdout.splitlines() if line.startswith("E: ")]
        self.assertEqual(errors, [], checked.stdout + checked.stderr)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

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
                     "./usr/share/doc/notifier/examples/systemd/notifier-resume.service",
                     "./usr/share/doc/notifier/examples/systemd/notifier-resume.timer",
                     "./usr/share/doc/notifier/examples/systemd/notifier.env.example"]:
            self.assertRegex(listing, r"(?m) " + re.escape(path) + "$")
        for page in MANUAL_PAGES:
            with self.subTest(page):
                with gzip.open(os.path.join(self.root, "usr/share/man/man1", page)) as f:
                    source = f.read()
                self.assertIn(f"notifier {VERSION}".encode(), source)
                rendered = subprocess.run(["groff", "-k", "-man", "-Tutf8", "-ww", "-z"],
                                          input=source, capture_output=True, timeout=30)
                self.assertEqual((rendered.returncode, rendered.stderr), (0, b""))

    def test_manual_pages_keep_the_spaces_between_words(self):
        for page in MANUAL_PAGES:
            with self.subTest(page):
                with gzip.open(os.path.join(self.root, "usr/share/man/man1", page), "rt",
                               encoding="utf-8") as f:
                    lines = [line for line in f.read().splitlines()
                             if ALTERNATING_MACRO.match(line)]
                self.assertTrue(lines)
                # One paragraph for each such line as it stands, then one for its arguments as
                # plain text with a mark between them, all in one page.
                source = [".TH CHECK 1"]
                for line in lines:
                    arguments = macro_arguments(line[3:])
                    source += [".PP", line, ".PP", "\\&" + ARGUMENT_MARK.join(arguments)]
                # Between the page's heading and its footing.
                paragraphs = rendered_paragraphs("\n".join(source) + "\n")[1:-1]
                self.assertEqual(len(paragraphs), 2 * len(lines), paragraphs)
                for line, whole, marked in zip(lines, paragraphs[::2], paragraphs[1::2]):
                    pieces = marked.split(ARGUMENT_MARK)
                    # The arguments are taken apart as groff does it: set as the macro sets them,
                    # one after the other, they are what man shows of the line.
                    self.assertEqual(whole, " ".join("".join(pieces).split()), line)
                    self.assertEqual(glued_words(pieces), [], line)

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
