#!/usr/bin/env python3
"""The .deb: built by CPack from the build folder, then read back.

    deb_test.py BUILD_DIR PROTOCOL_HEADER VERSION CLI_NAME

CLI_NAME is the command-line program's file name, or "-" when the build has
none; $CPACK names CPack when it is not the one on PATH. Checks what dpkg-deb shows (files, owners, modes, control fields, that
every shared library the programs link is a dependency), that lintian finds
no error, and, unpacked into a scratch root: the udev rule (parsed as udev
252 reads it, for the bootloader's vendor and product from the protocol
header, ordered before the seat rules that apply uaccess), the desktop entry,
the icons, the programs, and the maintainer scripts with and without udev.
"""

import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

from udev_rules import parse_rules

PACKAGE = "larkspur-firmware-update"
BUILD_DIR = HEADER = VERSION = CLI = None
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
RULES_DIR = "usr/lib/udev/rules.d"
# udev's 73-seat-late.rules turns the uaccess tag into an ACL; a rule read
# after it would tag too late.
SEAT_LATE_RULES = 73


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def bootloader_ids():
    with open(HEADER) as f:
        text = f.read()
    ids = {}
    for name in ("vendorId", "productId"):
        m = re.search(name + r" = 0x([0-9A-Fa-f]{4});", text)
        if not m:
            raise AssertionError(f"no {name} in {HEADER}")
        ids[name] = m.group(1).lower()
    return ids


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


class DebPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out_dir = os.path.join(BUILD_DIR, "packages")
        for name in os.listdir(out_dir) if os.path.isdir(out_dir) else []:
            if name.endswith(".deb"):
                os.remove(os.path.join(out_dir, name))
        subprocess.run([os.environ.get("CPACK", "cpack"), "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake")],
                       check=True, cwd=BUILD_DIR, stdout=subprocess.DEVNULL)
        debs = [n for n in os.listdir(out_dir) if n.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError(f"expected one .deb in {out_dir}, found {debs}")
        cls.deb = os.path.join(out_dir, debs[0])
        cls.work = tempfile.mkdtemp(prefix="larkspur-deb-")
        cls.root = os.path.join(cls.work, "root")
        cls.control = os.path.join(cls.work, "control")
        run("dpkg-deb", "-x", cls.deb, cls.root)
        run("dpkg-deb", "-e", cls.deb, cls.control)
        cls.fields = {}
        for line in run("dpkg-deb", "-f", cls.deb).splitlines():
            if not line.startswith(" ") and ":" in line:
                key, _, value = line.partition(":")
                cls.fields[key] = value.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def programs(self):
        names = [PACKAGE] + ([CLI] if CLI else [])
        return [os.path.join(self.root, "usr/bin", n) for n in names]

    def rule_files(self):
        return sorted(os.listdir(os.path.join(self.root, RULES_DIR)))

    # dpkg-deb

    def test_file_list(self):
        listing = run("dpkg-deb", "-c", self.deb).splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path[1:]] = mode
        expected = {f"/usr/bin/{PACKAGE}": "-rwxr-xr-x",
                    f"/usr/share/applications/{PACKAGE}.desktop": "-rw-r--r--",
                    f"/usr/share/icons/hicolor/scalable/apps/{PACKAGE}.svg": "-rw-r--r--",
                    f"/usr/share/man/man1/{PACKAGE}.1.gz": "-rw-r--r--",
                    f"/usr/share/doc/{PACKAGE}/copyright": "-rw-r--r--",
                    f"/usr/share/doc/{PACKAGE}/changelog.gz": "-rw-r--r--",
                    "/usr/lib/udev/rules.d/70-larkspur-bootloader.rules": "-rw-r--r--"}
        for size in ICON_SIZES:
            expected[f"/usr/share/icons/hicolor/{size}x{size}/apps/{PACKAGE}.png"] = "-rw-r--r--"
        if CLI:
            expected[f"/usr/bin/{CLI}"] = "-rwxr-xr-x"
            expected[f"/usr/share/man/man1/{CLI}.1.gz"] = "-rw-r--r--"
            expected[f"/usr/share/doc/{PACKAGE}/{CLI}.schema.json"] = "-rw-r--r--"
        self.assertEqual(files, expected)

    def test_control_fields(self):
        f = self.fields
        self.assertEqual(f["Package"], PACKAGE)
        self.assertEqual(f["Version"], VERSION)
        self.assertEqual(f["Architecture"], run("dpkg", "--print-architecture").strip())
        self.assertRegex(f["Maintainer"], r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertEqual(f["Section"], "sound")
        self.assertTrue(f["Description"])
        members = run("dpkg-deb", "-I", self.deb)
        for script in ("postinst", "postrm"):
            self.assertRegex(members, r"\d+ bytes,\s+\d+ lines\s+\*\s+%s\s+#!/bin/sh" % script)

    def test_every_linked_library_is_a_dependency(self):
        depends = {d.split()[0] for d in re.split(r"\s*[,|]\s*", self.fields.get("Depends", "")) if d}
        for program in self.programs():
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run("readelf", "-d", program))
            self.assertTrue(needed, program)
            resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", program), re.M))
            for lib in needed:
                with self.subTest(program=os.path.basename(program), library=lib):
                    self.assertIn(lib, resolved, f"{lib} does not resolve")
                    owner = self.owning_package(resolved[lib])
                    self.assertIn(owner, depends, f"{lib} comes from {owner}")

    @staticmethod
    def owning_package(path):
        real = os.path.realpath(path)
        candidates = {path, real}
        for p in list(candidates):  # merged /usr: dpkg may know either spelling
            candidates.add(p[4:] if p.startswith("/usr/") else "/usr" + p)
        for p in candidates:
            result = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
            if result.returncode == 0:
                return result.stdout.split(":")[0]
        raise AssertionError(f"no package owns {path}")

    def test_lintian_reports_no_error(self):
        result = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", self.deb],
                                capture_output=True, text=True)
        print(result.stdout, end="", file=sys.stderr)
        self.assertEqual(result.returncode, 0, result.stdout)

    # The unpacked files

    def test_udev_rule(self):
        files = self.rule_files()
        self.assertEqual(len(files), 1, files)
        name = files[0]
        self.assertRegex(name, r"^\d\d-.+\.rules$")
        self.assertLess(int(name[:2]), SEAT_LATE_RULES)
        with open(os.path.join(self.root, RULES_DIR, name)) as f:
            text = f.read()
        udevadm = shutil.which("udevadm")
        if udevadm and subprocess.run([udevadm, "verify", "--help"], capture_output=True).returncode == 0:
            run(udevadm, "verify", "--resolve-names=never", os.path.join(self.root, RULES_DIR, name))
        rules = parse_rules(text)
        self.assertEqual(len(rules), 1, rules)
        tokens = {(t.key, t.attr, t.op): t.value for t in rules[0][1]}
        ids = bootloader_ids()
        self.assertEqual(tokens.get(("SUBSYSTEM", None, "==")), "usb")
        self.assertEqual(tokens.get(("ATTR", "idVendor", "==")), ids["vendorId"])
        self.assertEqual(tokens.get(("ATTR", "idProduct", "==")), ids["productId"])
        self.assertEqual(tokens.get(("TAG", None, "+=")), "uaccess")

    def test_desktop_entry(self):
        path = os.path.join(self.root, f"usr/share/applications/{PACKAGE}.desktop")
        run("desktop-file-validate", path)
        with open(path) as f:
            entry = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        self.assertEqual(entry["Name"], "Larkspur Firmware Update")
        self.assertTrue(os.access(os.path.join(self.root, "usr/bin", entry["Exec"].split()[0]), os.X_OK))
        self.assertEqual(entry["Icon"], PACKAGE)

    def test_icons(self):
        icons = os.path.join(self.root, "usr/share/icons/hicolor")
        for size in ICON_SIZES:
            with self.subTest(size=size):
                self.assertEqual(png_size(os.path.join(icons, f"{size}x{size}/apps/{PACKAGE}.png")), (size, size))
        with open(os.path.join(icons, f"scalable/apps/{PACKAGE}.svg")) as f:
            self.assertIn("<svg", f.read())

    def test_programs_run(self):
        for program in self.programs():
            with self.subTest(program=os.path.basename(program)):
                mode = os.stat(program).st_mode
                self.assertTrue(mode & stat.S_IXOTH)
                self.assertNotIn("not found", run("ldd", program))
                self.assertNotIn(".debug_info", run("readelf", "-S", program), "not stripped")
        if CLI:
            result = subprocess.run([os.path.join(self.root, "usr/bin", CLI), "--version"],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(VERSION, result.stdout)

    def test_cli_manual_matches_its_help(self):
        """The manual page renders without a warning, its synopsis holds
        every form --help shows, and its exit status table is --help's."""
        if not CLI:
            self.skipTest("no command-line program in this build")
        page = os.path.join(self.root, f"usr/share/man/man1/{CLI}.1.gz")
        roff = subprocess.run(["gzip", "-dc", page], capture_output=True, check=True).stdout
        warnings = subprocess.run(["groff", "-man", "-ww", "-z"], input=roff, capture_output=True)
        self.assertEqual(warnings.stderr.decode(), "")
        text = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=200n"], input=roff,
                              capture_output=True, check=True).stdout.decode()
        flat = " ".join(text.split()).lower()
        synopsis = flat[flat.index("synopsis"):flat.index("description")]
        status = flat[flat.index("exit status"):flat.index("signals")]

        help_text = run(os.path.join(self.root, "usr/bin", CLI), "--help")
        usage, _, rest = help_text.partition("\n\n")
        for form in usage.replace("Usage:", "").splitlines():
            with self.subTest(form=form.strip()):
                self.assertIn(" ".join(form.split()).lower(), synopsis)
        codes = rest[rest.index("Exit codes:"):].splitlines()[1:]
        self.assertTrue(codes)
        for line in filter(str.strip, codes):
            code, meaning = line.split(None, 1)
            with self.subTest(code=code):
                self.assertIn(f"{code} {meaning}".lower(), status)

    # The maintainer scripts

    def run_script(self, script, udevadm_script, *args):
        """Runs a maintainer script with a PATH holding only the stand-in
        udevadm (when given) and the basic tools; returns its status and
        udevadm's calls."""
        bin_dir = tempfile.mkdtemp(dir=self.work)
        log = os.path.join(bin_dir, "calls.log")
        for tool in ("sh", "cat"):
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        if udevadm_script is not None:
            path = os.path.join(bin_dir, "udevadm")
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho \"$*\" >> '%s'\n%s\n" % (log, udevadm_script))
            os.chmod(path, 0o755)
        result = subprocess.run(["sh", os.path.join(self.control, script), *args],
                                env={"PATH": bin_dir}, capture_output=True, text=True)
        if not os.path.exists(log):
            return result.returncode, []
        with open(log) as f:
            return result.returncode, f.read().splitlines()

    def test_maintainer_scripts(self):
        ids = bootloader_ids()
        trigger = ("trigger --action=change --subsystem-match=usb --attr-match=idVendor=%s "
                   "--attr-match=idProduct=%s" % (ids["vendorId"], ids["productId"]))
        reload_and_trigger = ["control --reload-rules", trigger]
        not_running = "echo 'Failed to send reload request' >&2; exit 1"
        cases = [
            # script, case, stand-in udevadm (None: none on PATH), arguments, udevadm calls
            ("postinst", "udev present", "exit 0", ["configure", ""], reload_and_trigger),
            ("postinst", "udev not running", not_running, ["configure", ""], reload_and_trigger),
            ("postinst", "no udev", None, ["configure", ""], []),
            ("postinst", "an aborted upgrade", "exit 0", ["abort-upgrade", "1.2.0"], []),
            ("postrm", "removal", "exit 0", ["remove"], reload_and_trigger),
            ("postrm", "purge, udev not running", not_running, ["purge"], reload_and_trigger),
            ("postrm", "removal without udev", None, ["remove"], []),
            ("postrm", "upgrade (the new rule comes with the new package)", "exit 0", ["upgrade", "1.4.0"], []),
        ]
        for script, name, udevadm, args, calls in cases:
            with self.subTest(script=script, case=name):
                status, seen = self.run_script(script, udevadm, *args)
                self.assertEqual(status, 0)
                self.assertEqual(seen, calls)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    BUILD_DIR, HEADER, VERSION = (os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3])
    CLI = None if sys.argv[4] == "-" else sys.argv[4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
