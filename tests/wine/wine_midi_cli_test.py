#!/usr/bin/env python3
"""larkspur-update.exe (its loopback test build) under Wine against the device
host: `status --json` and `check --json` find each device over winmm, and
`check` reads the loopback server's list. On the host's side, the requests
each device received.

    wine_midi_cli_test.py EXE

Needs the shared Wine session (wine_midi_session.py, ctest fixture
wine_midi_session). Each case gets its own device host; they run two at a
time, as the console program has no single-instance rule.
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import time
import unittest

import winemidi
from winemidi import DeviceHost, WineMidiFailure, artifact_dir, load_session, log

EXE = ""
RUN_TIMEOUT_S = 180

# (name, devices, command, exit code, expected JSON fields, requests per device)
CASES = [
    ("tempivox-status", ["tempivox:1.4"], "status", 0,
     {"outcome": "deviceReady", "device.model": "Tempivox", "device.firmware.text": "1.4", "device.mode": "normal"},
     [["info"]]),
    ("tempivox-check", ["tempivox:1.4"], "check", 0,
     {"outcome": "upgradeAvailable", "current.text": "1.4", "latest.text": "1.5", "action": "upgrade"},
     [["info"]]),
    # Only the first Tempivox firmware answered the legacy request alone; its
    # bootloader must be upgraded first.
    ("legacy-tempivox-status", ["tempivox-legacy:1.4"], "status", 4,
     {"outcome": "oldBootloader", "device.model": "Tempivox", "device.oldBootloader": True},
     [["info", "legacy-info"]]),
    ("quillo-check", ["quillo:1.4"], "check", 0,
     {"outcome": "upgradeAvailable", "device.model": "Quillo II", "current.text": "1.4", "latest.text": "1.5"},
     [["info"]]),
    ("no-device-status", [], "status", 2, {"outcome": "noDevice"}, []),
    ("two-devices-status", ["tempivox:1.4", "quillo:1.4"], "status", 3, {"outcome": "multipleDevices"}, None),
]


def field(document, dotted):
    value = document
    for key in dotted.split("."):
        if not isinstance(value, dict) or key not in value:
            return "<missing>"
        value = value[key]
    return value


def run_case(session, artifacts, name, devices, command):
    host = DeviceHost(devices, os.path.join(artifacts, f"{name}-host.log"))
    try:
        started = time.monotonic()
        result = subprocess.run(["wine", EXE, command, "--json"], env=host.program_env(session),
                                capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
        elapsed = time.monotonic() - started
        with open(os.path.join(artifacts, f"{name}-program.log"), "w") as f:
            f.write(f"exit {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
        return result, host.report(), elapsed
    finally:
        host.stop()


def json_of(stdout):
    """The program's one JSON object (Wine may write nothing else to stdout;
    this keeps to the object all the same)."""
    start, end = stdout.find("{"), stdout.rfind("}")
    if start < 0 or end < start:
        raise WineMidiFailure(f"no JSON object in {stdout!r}")
    return json.loads(stdout[start:end + 1])


class CliUnderWine(unittest.TestCase):
    def test_commands_against_the_device_host(self):
        session = load_session()
        artifacts = artifact_dir("wine-midi-cli")
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            runs = {case[0]: pool.submit(run_case, session, artifacts, case[0], case[1], case[2]) for case in CASES}
            for name, devices, command, exit_code, fields, requests in CASES:
                with self.subTest(name):
                    result, report, elapsed = runs[name].result()
                    log(f"{name}: exit {result.returncode} in {elapsed:.1f} s")
                    document = json_of(result.stdout)
                    for key, wanted in fields.items():
                        self.assertEqual(field(document, key), wanted, f"{key} in {document}")
                    if exit_code is not None:
                        # Wine may crash at exit after main() returned
                        # (winealsa's notify thread): the exit status is read
                        # only when the process ended normally.
                        self.assertEqual(document.get("exitCode"), exit_code, document)
                        if result.returncode >= 0:
                            self.assertEqual(result.returncode, exit_code, document)
                    if requests is not None:
                        self.assertEqual([d["midi"][:len(r)] for d, r in zip(report, requests)], requests, report)
                    for device in report:
                        self.assertEqual(device["mode"], "normal", "status and check never restart a device")
                        self.assertNotIn("enter-bootloader", device["midi"])


def set_program(path):
    global EXE
    EXE = path


if __name__ == "__main__":
    sys.exit(winemidi.run_tests(__doc__, set_program))
