#!/usr/bin/env python3
"""The Windows programs carry their icon, their version and their manifest.

    windows_resources_test.py VERSION window=EXE [console=EXE ...]

Reads the resources with icoutils' wrestool: a group icon with the sizes
Explorer asks for, a version resource whose numbers are the project's and
whose file name is the program's, and one application manifest asking for no
elevation; the window program's asks for per-monitor v2 DPI awareness and
common controls 6, the console program's for UTF-8 as its code page.
"""

import os
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
DPI_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
DPI_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"

VERSION = None
PROGRAMS = []  # (kind, path): kind is "window" or "console"


def resource_list(exe):
    out = subprocess.run(["wrestool", "-l", exe], check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line.strip()]


def resource(exe, rtype):
    return subprocess.run(["wrestool", "-x", "--raw", "--type=%d" % rtype, exe],
                          check=True, capture_output=True).stdout


def version_strings(data):
    """The StringFileInfo entries of a VS_VERSIONINFO block, by name: each
    node is wLength, wValueLength, wType, a NUL-terminated UTF-16 key, and
    its value and children, each aligned to 4 bytes."""
    strings = {}

    def align(offset):
        return (offset + 3) & ~3

    def node(at, depth):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        if length < 6 or at + length > len(data):
            raise ValueError("version resource: a node of %d bytes at %d" % (length, at))
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = align(key_end + 2)
        if depth == 3 and kind == 1:  # a String in a StringTable
            strings[key] = data[value_at:value_at + 2 * value_length].decode("utf-16-le").rstrip("\0")
            return at + length
        children_at = align(value_at + (value_length * 2 if kind == 1 else value_length))
        while children_at < at + length:
            children_at = align(node(children_at, depth + 1))
        return at + length

    node(0, 0)
    return strings


class WindowsResources(unittest.TestCase):
    def for_each_program(self, check):
        for kind, exe in PROGRAMS:
            with self.subTest(program=os.path.basename(exe)):
                check(kind, exe)

    def test_one_of_each(self):
        self.for_each_program(self.check_one_of_each)

    def test_icon_sizes(self):
        self.for_each_program(self.check_icon)

    def test_version_is_the_projects(self):
        self.for_each_program(self.check_version)

    def test_manifest(self):
        self.for_each_program(self.check_manifest)

    def check_one_of_each(self, _, exe):
        listed = resource_list(exe)
        for rtype in (RT_GROUP_ICON, RT_VERSION, RT_MANIFEST):
            count = sum(1 for line in listed if line.startswith("--type=%d " % rtype))
            self.assertEqual(count, 1, (rtype, listed))

    def check_icon(self, _, exe):
        data = resource(exe, RT_GROUP_ICON)
        _, kind, count = struct.unpack_from("<HHH", data, 0)
        self.assertEqual(kind, 1)  # icon, not cursor
        # GRPICONDIRENTRY: width, height (0 means 256), colours, reserved,
        # planes, bit count, bytes, id.
        sizes = set()
        for n in range(count):
            width, height = struct.unpack_from("<BB", data, 6 + 14 * n)
            sizes.add((width or 256, height or 256))
        for size in (16, 32, 48, 256):
            self.assertIn((size, size), sizes)
        self.assertEqual(sum(1 for line in resource_list(exe) if line.startswith("--type=%d " % RT_ICON)), count)

    def check_version(self, _, exe):
        data = resource(exe, RT_VERSION)
        at = data.find(struct.pack("<I", FIXEDFILEINFO_SIGNATURE))
        self.assertGreaterEqual(at, 0, "no VS_FIXEDFILEINFO")
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", data, at + 8)
        expected = [int(part) for part in VERSION.split(".")] + [0]
        for ms, ls in ((file_ms, file_ls), (product_ms, product_ls)):
            self.assertEqual([ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF], expected)
        strings = version_strings(data)
        self.assertEqual(strings.get("FileVersion"), VERSION, strings)
        self.assertEqual(strings.get("ProductVersion"), VERSION, strings)
        self.assertEqual(strings.get("OriginalFilename"), os.path.basename(exe), strings)
        for name in ("ProductName", "FileDescription", "CompanyName"):
            self.assertTrue(strings.get(name), (name, strings))

    def check_manifest(self, kind, exe):
        root = ET.fromstring(resource(exe, RT_MANIFEST))
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        level = root.find(".//%srequestedExecutionLevel" % ASM_V3)
        self.assertEqual(level.get("level"), "asInvoker")
        if kind == "window":
            self.check_window_manifest(root)
        else:
            self.check_console_manifest(root)

    def check_window_manifest(self, root):
        awareness = root.find(".//%sdpiAwareness" % DPI_2016)
        self.assertIsNotNone(awareness)
        self.assertEqual(awareness.text.split(",")[0].strip(), "PerMonitorV2")
        self.assertEqual(root.find(".//%sdpiAware" % DPI_2005).text, "true/pm")
        controls = [a for a in root.iter(ASM_V1 + "assemblyIdentity")
                    if a.get("name") == "Microsoft.Windows.Common-Controls"]
        self.assertEqual(len(controls), 1)
        self.assertEqual(controls[0].get("version"), "6.0.0.0")

    def check_console_manifest(self, root):
        # Windows reads the setting only in its own namespace, in the
        # application's windowsSettings.
        pages = root.findall("./%sapplication/%swindowsSettings/%sactiveCodePage" % (ASM_V3, ASM_V3, SETTINGS_2019))
        self.assertEqual([page.text for page in pages], ["UTF-8"])


if __name__ == "__main__":
    arguments = sys.argv[1:]
    programs = [a.split("=", 1) for a in arguments[1:]]
    if len(arguments) < 2 or any(len(p) != 2 or p[0] not in ("window", "console") for p in programs):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    VERSION = arguments[0]
    PROGRAMS = [(kind, path) for kind, path in programs]
    unittest.main(argv=sys.argv[:1], verbosity=2)
