"""The Windows programs under Wine against simulated devices over winmm.

A device host (tests/winmidi, from the Linux build) serves simulated devices
behind an emulated ALSA sequencer in a umockdev testbed, and a firmware
server on 127.0.0.1. The Windows program runs under Wine with devguard.so and
umockdev's preload in its own process only; Wine's session (wineserver,
services, the desktop) was started outside them by wine_midi_session.py, and
is shared by every test of the run: one prefix, one display.

Environment (set by ctest): LARKSPUR_WINE_MIDI_STATE (the session's folder),
LARKSPUR_WINE_DEVICE_HOST_DIR (the Linux build's bin/), LARKSPUR_ARTIFACTS.
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import unittest

STATE_DIR = os.environ.get("LARKSPUR_WINE_MIDI_STATE", "")
HOST_DIR = os.environ.get("LARKSPUR_WINE_DEVICE_HOST_DIR", "")
ARTIFACTS = os.environ.get("LARKSPUR_ARTIFACTS", "")

HOST_START_TIMEOUT_S = 60


class WineMidiFailure(Exception):
    pass


def log(message):
    print(f"[wine-midi] {message}", flush=True)


def state_file():
    return os.path.join(STATE_DIR, "session.json")


def load_session():
    """The running session's display and prefix, as the setup test left them."""
    try:
        with open(state_file()) as f:
            return json.load(f)
    except FileNotFoundError:
        raise WineMidiFailure(f"no Wine session in {STATE_DIR}: run the test through ctest "
                              "(fixture wine_midi_session) or wine_midi_session.py start")


def wine_env(session, **extra):
    env = dict(os.environ)
    env.update(
        WINEPREFIX=session["prefix"],
        DISPLAY=session["display"],
        WINEDEBUG="-all",
        # No Mono or Gecko installer dialogs, no menu entries written.
        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    env.pop("LD_PRELOAD", None)
    env.update(extra)
    return env


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def host_tools():
    host = os.path.join(HOST_DIR, "larkspur_wine_device_host")
    guard = os.path.join(HOST_DIR, "devguard.so")
    missing = [p for p in (host, guard) if not os.path.isfile(p)]
    if missing:
        raise WineMidiFailure(f"missing {missing}: build the Linux targets larkspur_wine_device_host and "
                              "larkspur_devguard (cmake --build build) or set LARKSPUR_WINE_DEVICE_HOST_DIR")
    return host, guard


class DeviceHost:
    """One run of the device host: its devices, its server, what they saw."""

    def __init__(self, devices, log_path):
        host, self.guard = host_tools()
        # The catalogue is signed with the key the Windows test programs
        # trust: the Windows build's demo key, not the Linux build's.
        key = os.environ.get("LARKSPUR_WINE_SIGNING_KEY", "")
        if not os.path.isfile(key):
            raise WineMidiFailure(f"no demo secret key at LARKSPUR_WINE_SIGNING_KEY={key!r} "
                                  "(ctest sets it to the Windows build's demo-signing-key/demo.key)")
        self.lines = queue.Queue()
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(["umockdev-wrapper", host, "--signing-key", key, *devices],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.modes = []  # (device index, mode) in the order the host told them
        line = self.expect("ready ", HOST_START_TIMEOUT_S)
        fields = dict(part.split("=", 1) for part in line.split()[1:])
        self.url, self.testbed = fields["url"], fields["umockdev_dir"]

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.log.write(line + "\n")
            self.log.flush()
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, prefix, timeout_s):
        deadline = time.monotonic() + timeout_s
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise WineMidiFailure(f"the device host said no {prefix!r} within {timeout_s} s")
            if line is None:
                raise WineMidiFailure(f"the device host ended (status {self.proc.wait()}) before {prefix!r}")
            if line.startswith("device "):
                _, index, _, mode = line.split()
                self.modes.append((int(index), mode))
            if line.startswith(prefix):
                return line

    def report(self):
        """Per device: mode, the MIDI requests received by name, USB requests."""
        self.proc.stdin.write("report\n")
        self.proc.stdin.flush()
        return json.loads(self.expect("report ", 30)[len("report "):])

    def program_env(self, session, **extra):
        """For the Windows program's process alone: the shim ahead of
        umockdev's preload, this testbed, this server."""
        return wine_env(session,
                        LD_PRELOAD=f"{self.guard}:libumockdev-preload.so.0",
                        UMOCKDEV_DIR=self.testbed,
                        LARKSPUR_TEST_FIRMWARE_SERVER_URL=self.url,
                        **extra)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.close()
                self.proc.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        self.reader.join(timeout=5)
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream is not None and not stream.closed:
                try:
                    stream.close()
                except OSError:
                    pass
        self.log.close()


def artifact_dir(name):
    path = os.path.join(ARTIFACTS or os.path.join(STATE_DIR, "artifacts"), name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path, exist_ok=True)
    return path


def run_tests(doc, set_program):
    """The test program's one argument, the Windows program under test, then
    the calling module's unittest cases; answers the exit status."""
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return 2
    set_program(os.path.abspath(sys.argv[1]))
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1
