#!/usr/bin/env python3
"""The udev rules parse check accepts what udev reads and rejects what udev
would drop, so that the package test's verdict on the shipped rule means
something."""

import unittest

from udev_rules import parse_rules

GOOD = [
    ("the shipped form",
     'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="28e9", '
     'ATTR{idProduct}=="a1e4", TAG+="uaccess"\n', 5),
    ("comments, blank lines and a continued line",
     '# comment\n\n  SUBSYSTEM=="usb", \\\n  ATTR{idVendor}=="28e9", MODE="0660"\n', 3),
    ("whitespace instead of commas, an escaped value", 'KERNEL=="hidraw*" RUN+=e"/bin/echo \\n"', 2),
]

BAD = [
    ("unquoted value", 'SUBSYSTEM=="usb", ATTR{idVendor}==28e9, TAG+="uaccess"'),
    ("single quotes", "SUBSYSTEM=='usb'"),
    ("unterminated value", 'SUBSYSTEM=="usb", TAG+="uaccess'),
    ("assignment to a match-only key", 'SUBSYSTEM="usb", TAG+="uaccess"'),
    ("unknown key", 'SUBSYSTEM=="usb", TAGG+="uaccess"'),
    ("misspelt attribute key", 'SUBSYSTEM=="usb", ATTRIBUTE{idVendor}=="28e9"'),
    ("ATTR without its attribute", 'ATTR=="28e9", TAG+="uaccess"'),
    ("SUBSYSTEM with an attribute", 'SUBSYSTEM{x}=="usb"'),
    ("unterminated attribute", 'ATTR{idVendor=="28e9"'),
    ("invalid operator", 'SUBSYSTEM=="usb", TAG=>"uaccess"'),
    ("adding to ATTR", 'ATTR{idVendor}+="28e9"'),
    ("stray character after a value", 'SUBSYSTEM=="usb"x, TAG+="uaccess"'),
    ("continued past the end", 'SUBSYSTEM=="usb", \\'),
]


class UdevRulesParseCheck(unittest.TestCase):
    def test_accepts_valid_rules(self):
        for name, text, count in GOOD:
            with self.subTest(name):
                rules = parse_rules(text)
                self.assertEqual(len(rules), 1)
                self.assertEqual(len(rules[0][1]), count)

    def test_rejects_what_udev_drops(self):
        for name, text in BAD:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    parse_rules(text)

    def test_names_the_failing_line(self):
        with self.assertRaisesRegex(ValueError, "line 3"):
            parse_rules('# ok\nSUBSYSTEM=="usb"\nSUBSYSTEM="usb"\n')


if __name__ == "__main__":
    unittest.main()
