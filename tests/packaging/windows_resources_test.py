#!/usr/bin/env python3
"""The Windows program carries its icon, its version and its manifest.

    windows_resources_test.py EXE VERSION

Reads the resources with icoutils' wrestool: a group icon with the sizes
Explorer asks for, a version resource whose numbers are the project's, and
one application manifest asking for per-monitor v2 DPI awareness, common
controls 6 and no elevation.
"""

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

EXE = VERSION = None


def resource_list():
    out = subprocess.run(["wrestool", "-l", EXE], check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line.strip()]


def resource(rtype):
    return subprocess.run(["wrestool", "-x", "--raw", "--type=%d" % rtype, EXE],
                          check=True, capture_output=True).stdout


class WindowsResources(unittest.TestCase):
    def count(self, rtype):
        return sum(1 for line in resource_list() if line.startswith("--type=%d " % rtype))

    def test_one_of_each(self):
        for rtype in (RT_GROUP_ICON, RT_VERSION, RT_MANIFEST):
            with self.subTest(type=rtype):
                self.assertEqual(self.count(rtype), 1, resource_list())

    def test_icon_sizes(self):
        data = resource(RT_GROUP_ICON)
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
        self.assertEqual(self.count(RT_ICON), count)

    def test_version_is_the_projects(self):
        data = resource(RT_VERSION)
        at = data.find(struct.pack("<I", FIXEDFILEINFO_SIGNATURE))
        self.assertGreaterEqual(at, 0, "no VS_FIXEDFILEINFO")
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", data, at + 8)
        expected = [int(part) for part in VERSION.split(".")] + [0]
        for ms, ls in ((file_ms, file_ls), (product_ms, product_ls)):
            self.assertEqual([ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF], expected)
        strings = data.decode("utf-16-le", errors="replace")
        for name in ("FileVersion", "ProductVersion", "ProductName", "FileDescription"):
            self.assertIn(name, strings)
        self.assertIn(VERSION, strings)

    def test_manifest(self):
        root = ET.fromstring(resource(RT_MANIFEST))
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        awareness = root.find(".//%sdpiAwareness" % DPI_2016)
        self.assertIsNotNone(awareness)
        self.assertEqual(awareness.text.split(",")[0].strip(), "PerMonitorV2")
        self.assertEqual(root.find(".//%sdpiAware" % DPI_2005).text, "true/pm")
        controls = [a for a in root.iter(ASM_V1 + "assemblyIdentity")
                    if a.get("name") == "Microsoft.Windows.Common-Controls"]
        self.assertEqual(len(controls), 1)
        self.assertEqual(controls[0].get("version"), "6.0.0.0")
        level = root.find(".//%srequestedExecutionLevel" % ASM_V3)
        self.assertEqual(level.get("level"), "asInvoker")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    EXE, VERSION = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
