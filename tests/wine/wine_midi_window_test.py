#!/usr/bin/env python3
"""The Windows program (its loopback test build) under Wine against the
device host, through its window: "Check for updates..." finds the device over
winmm and shows the dialog of each case; "Upgrade" sends the bootloader
request over winmm, the device moves to its USB side, which nothing under
Wine can open (Wine has no WinUSB), and the failure dialog follows the
recovery. Each case checks the dialog's title and words (from the program's
trace; Windows draws the box itself) and a window of that title on the
display, and on the host's side the requests the device received.

    wine_midi_window_test.py EXE

Needs the shared Wine session (ctest fixture wine_midi_session). One program
at a time: the window program allows a single instance per session.
"""

import os
import re
import subprocess
import sys
import time
import unittest

import winemidi
from winemidi import DeviceHost, artifact_dir, load_session, log, windows_path, wine_env
from x11session import ProbeLog, stop_process

EXE = ""
TITLE = "Larkspur Firmware Update"
CHECK_BUTTON = (75 + 90, 35 + 20)
CLOSE_BUTTON = (75 + 90, 95 + 20)
WINDOW_TIMEOUT_S = 120
DIALOG_TIMEOUT_S = 120
EXIT_TIMEOUT_S = 60

BOOTLOADER_NOT_FOUND = ("Failed to connect to the device in bootloader mode, is your device showing 'rdy' "
                        "or has a green light on?")

# (name, devices, dialog title, words the dialog must contain, first requests per device)
CHECK_CASES = [
    ("tempivox-1.4", ["tempivox:1.4"], "New firmware available",
     ["The current firmware of your Tempivox is FW 1.4", "New firmware available: FW 1.5"], [["info"]]),
    ("legacy-tempivox", ["tempivox-legacy:1.4"], "Upgrade bootloader first",
     ["Your Tempivox has an old bootloader, please upgrade it first"], [["info", "legacy-info"]]),
    ("quillo-ii", ["quillo:1.4"], "New firmware available",
     ["The current firmware of your Quillo II is FW 1.4", "New firmware available: FW 1.5"], [["info"]]),
    ("no-device", [], "No device connected", ["No Larkspur device detected over USB"], []),
    ("two-devices", ["tempivox:1.4", "quillo:1.4"], "Multiple devices connected",
     ["Multiple Larkspur devices are connected, please connect one device only."], None),
]


def unescape(text):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), text)


class Program:
    """One run of the window program against a device host, on the shared display."""

    def __init__(self, session, host, artifacts, name):
        self.session = session
        self.artifacts = artifacts
        self.name = name
        self.probe = ProbeLog(os.path.join(artifacts, f"{name}-trace.txt"))
        if os.path.exists(self.probe.path):
            os.remove(self.probe.path)
        self.env = wine_env(session)
        self.log = open(os.path.join(artifacts, f"{name}-program.log"), "w")
        self.proc = subprocess.Popen(["wine", EXE],
                                     env=host.program_env(session, LARKSPUR_UI_PROBE=windows_path(self.probe.path)),
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.window = self.wait_for(f"a window titled {TITLE!r}", WINDOW_TIMEOUT_S, lambda: self.find_window(TITLE))
        self.wait_for("the window's buttons in the trace", WINDOW_TIMEOUT_S, lambda: len(self.probe.buttons()) >= 2)

    def wait_for(self, what, timeout_s, probe, interval_s=0.2):
        deadline = time.monotonic() + timeout_s
        while True:
            value = probe()
            if value:
                return value
            if self.proc.poll() is not None:
                raise AssertionError(f"the program ended (status {self.proc.returncode}) waiting for {what}: "
                                     f"{self.probe.texts()[-6:]}")
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {timeout_s} s waiting for {what}: {self.probe.texts()[-6:]}")
            time.sleep(interval_s)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout

    def find_window(self, title):
        ids = self.xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$").split()
        return ids[0] if ids else None

    def click(self, x, y):
        # A soft restart makes a new main window: look it up each time.
        self.window = self.find_window(TITLE) or self.window
        self.xdotool("mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def key(self, *keys):
        self.xdotool("key", *keys)

    def dialogs(self):
        """(title, text) of every dialog shown so far, in order."""
        found = []
        for line in self.probe.texts():
            m = re.match(r'dialog title="(.*?)" icon=\d+ buttons=.*? text="(.*)"$', line)
            if m:
                found.append((m.group(1), unescape(m.group(2))))
        return found

    def next_dialog(self, seen):
        """The dialog after the first `seen`, once its window is on the display."""
        dialogs = self.wait_for("a dialog", DIALOG_TIMEOUT_S, lambda: self.dialogs()[seen:])
        title, text = dialogs[0]
        window = self.wait_for(f"a window titled {title!r}", DIALOG_TIMEOUT_S, lambda: self.find_window(title))
        time.sleep(0.5)  # let Wine draw it before the screenshot
        subprocess.run(["import", "-window", "root",
                        os.path.join(self.artifacts, f"{self.name}-dialog-{seen + 1}.png")], env=self.env)
        log(f"{self.name}: dialog {title!r} (window {window})")
        return title, text

    def press(self, title, keys):
        """Presses a native dialog's button by keyboard: the first button has
        the focus, Tab moves to the next."""
        self.key(*keys)
        self.wait_for(f"the dialog {title!r} to close", DIALOG_TIMEOUT_S, lambda: not self.find_window(title))

    def close(self):
        """The "Close" button; the run is judged by the trace's orderly
        shutdown (Wine may crash after it, in winealsa's notify thread)."""
        try:
            self.click(*CLOSE_BUTTON)
            self.wait_for("the orderly shutdown", EXIT_TIMEOUT_S, lambda: "shutdown" in self.probe.texts()[-1:])
            self.proc.wait(timeout=EXIT_TIMEOUT_S)
        finally:
            stop_process(self.proc)
            self.log.close()


def first_requests(report, wanted):
    return [device["midi"][:len(names)] for device, names in zip(report, wanted)]


class WindowUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = load_session()
        cls.artifacts = artifact_dir("wine-midi-window")

    def run_program(self, name, devices):
        host = DeviceHost(devices, os.path.join(self.artifacts, f"{name}-host.log"))
        self.addCleanup(host.stop)
        program = Program(self.session, host, self.artifacts, name)
        return host, program

    def test_check_for_updates(self):
        for name, devices, title, words, requests in CHECK_CASES:
            with self.subTest(name):
                started = time.monotonic()
                host, program = self.run_program(name, devices)
                try:
                    program.click(*CHECK_BUTTON)
                    shown_title, text = program.next_dialog(0)
                    if title is not None:
                        self.assertEqual(shown_title, title, text)
                    for part in words:
                        self.assertIn(part, text)
                    report = host.report()
                    if requests is not None:
                        self.assertEqual(first_requests(report, requests), requests, report)
                    for device in report:
                        self.assertNotIn("enter-bootloader", device["midi"], "a check never restarts the device")
                    # The last button of every box is "Close".
                    buttons = re.search(r'buttons=(.*)$', [t for t in program.probe.texts()
                                                            if t.startswith(f'dialog title="{shown_title}"')][0])
                    count = buttons.group(1).count('","') + 1
                    program.press(shown_title, ["Tab"] * (count - 1) + ["Return"])
                finally:
                    program.close()
                log(f"{name}: {time.monotonic() - started:.1f} s")

    def test_upgrade_without_winusb(self):
        """The bootloader request goes over winmm; the bootloader cannot be
        opened under Wine, as on Windows without the WinUSB binding."""
        started = time.monotonic()
        host, program = self.run_program("upgrade", ["tempivox:1.4"])
        try:
            program.click(*CHECK_BUTTON)
            title, text = program.next_dialog(0)
            self.assertEqual(title, "New firmware available")
            program.press(title, ["Return"])  # the first button, "Upgrade"
            answered = f'dialog-answered title="{title}" button=0'
            program.wait_for(answered, DIALOG_TIMEOUT_S, lambda: answered in program.probe.texts())

            host.expect("device 0 mode bootloader", DIALOG_TIMEOUT_S)
            title, text = program.next_dialog(1)
            self.assertEqual(title, "Firmware update failed")
            self.assertIn("The update of your Tempivox to FW 1.5 failed", text)
            self.assertIn("Error: " + BOOTLOADER_NOT_FOUND, text)

            [device] = host.report()
            self.assertEqual(device["midi"].count("enter-bootloader"), 1, device)
            self.assertEqual(device["midi"][-1], "enter-bootloader", device)
            self.assertEqual(device["mode"], "bootloader", "nothing could restart it: it waits in its bootloader")
            self.assertEqual(device["usbRequests"], 0, device)
            self.assertEqual(device["storedVersion"], 0x0084, "nothing was written")
            program.press(title, ["Return"])

            # The device has left the MIDI side. Wine still lists its ports
            # (its list is fixed at process start), so the check finds them
            # silent and rebuilds the window, which then finds no device;
            # Windows drops the ports at once and says so at the first try.
            # Under Wine no USB device is listed either, so neither way
            # reaches the bootloader.
            program.click(*CHECK_BUTTON)
            title, text = program.next_dialog(2)
            self.assertEqual(title, "No device connected", text)
            program.press(title, ["Return"])
            [device] = host.report()
            self.assertEqual(device["midi"].count("enter-bootloader"), 1, device)
            self.assertEqual(device["mode"], "bootloader", device)
        finally:
            program.close()
        log(f"upgrade: {time.monotonic() - started:.1f} s")


def set_program(path):
    global EXE
    EXE = path


if __name__ == "__main__":
    sys.exit(winemidi.run_tests(__doc__, set_program))
