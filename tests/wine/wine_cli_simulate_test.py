#!/usr/bin/env python3
"""The console program under Wine with --simulate: status, check, a whole
update and custom clicks from WAV and AIFF files written here, against one
simulated Tempivox kept in a state file between runs (the Windows program's
threads, console output, file paths and WinINet client against the simulated
world's server on 127.0.0.1). File and folder names outside ASCII reach the
program intact, inside the ANSI code page and outside it, and come back
intact in its messages, through a pipe and on a console. --help names the audio formats the build reads (no
FLAC on Windows). The shipped larkspur-update.exe says it has no simulation.

    wine_cli_simulate_test.py SIM_EXE SHIPPED_EXE PREFIX

Uses the shared prefix of wine_prefix.py, without an X display: a console
program needs none, and every run must end with the exit code its report
gives (Wine without a display has no DXGI, which JUCE 7.0.5 does not check
before it enumerates the adapters; the program must not crash on it).
"""

import fcntl
import json
import math
import os
import pty
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time
import wave

from wine_prefix import end_session, run_in_work_folder, windows_path, wine_env

RUN_TIMEOUT_S = 300
FIRST_SLOT_PAGE, PAGES_PER_SLOT = 96, 8
EXIT_OK, EXIT_NOTHING_TO_DO, EXIT_USAGE, EXIT_NO_INPUT = 0, 1, 64, 66

# The formats the Windows build reads: JUCE's WAV and AIFF readers, no FLAC.
READ_FORMATS, UNREAD_FORMATS = ("WAV", "AIFF"), ("FLAC",)

FOLDER = "Zo\u00eb's clicks"  # a folder outside ASCII, with an apostrophe
# file name (in FOLDER or not), slot, expected exit code
CLICKS = [
    (os.path.join(FOLDER, "\u00dcber click.wav"), 1, EXIT_OK),
    ("Klick-\u00e4\u00f6\u00fc.wav", 2, EXIT_OK),      # in Windows-1252, the ANSI code page here
    ("\u30af\u30ea\u30c3\u30af-\u03a9.wav", 4, EXIT_OK),  # in no ANSI code page of a Western system
    (os.path.join(FOLDER, "missing.wav"), 3, EXIT_NO_INPUT),
    (os.path.join(FOLDER, "\u00dcber click.aiff"), 3, EXIT_OK),
]


class Failure(Exception):
    pass


def log(message):
    print(f"[wine-cli] {message}", flush=True)


def tone(frames, byte_order):
    return b"".join(struct.pack(byte_order + "h", int(12000 * math.sin(i / 4.0))) for i in range(frames))


def write_wav(path, rate=44100, frames=2000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(tone(frames, "<"))


def extended80(value):
    """An AIFF header's sample rate: an 80-bit IEEE 754 extended number."""
    exponent = value.bit_length() - 1
    return struct.pack(">HQ", 16383 + exponent, value << (63 - exponent))


def write_aiff(path, rate=48000, frames=2000):
    """A 16-bit mono AIFF file (Python's aifc module is going away)."""
    comm = struct.pack(">hIh", 1, frames, 16) + extended80(rate)
    sound = struct.pack(">II", 0, 0) + tone(frames, ">")
    chunks = b"COMM" + struct.pack(">I", len(comm)) + comm + b"SSND" + struct.pack(">I", len(sound)) + sound
    with open(path, "wb") as f:
        f.write(b"FORM" + struct.pack(">I", 4 + len(chunks)) + b"AIFF" + chunks)


class Cli:
    def __init__(self, exe, env, work):
        self.exe, self.env, self.work = exe, env, work

    def run(self, *args):
        # Output through files: services a wine call starts may hold a pipe.
        with tempfile.TemporaryFile(dir=self.work) as out, tempfile.TemporaryFile(dir=self.work) as err:
            status = subprocess.run(["wine", self.exe, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, timeout=RUN_TIMEOUT_S).returncode
            out.seek(0)
            err.seek(0)
            out, err = out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")
        # Wine's debugger reports a crash and the process may still end with 0.
        if "wine: Unhandled" in err:
            raise Failure(f"{args}: the program crashed (status {status}): {err[-600:]!r}")
        return status, out, err

    def run_on_console(self, *args):
        """Runs with stdout and stderr on a terminal, which Wine makes the
        program's console: its text then takes the console's way, not a
        pipe's. Answers the status and what the terminal showed."""
        env = dict(self.env, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        controller, terminal = pty.openpty()
        # Wide enough that no line of the program's is wrapped.
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 400, 0, 0))
        try:
            process = subprocess.Popen(["wine", self.exe, *args], env=env, stdin=subprocess.DEVNULL,
                                       stdout=terminal, stderr=terminal)
        finally:
            os.close(terminal)
        shown = b""
        deadline = time.monotonic() + RUN_TIMEOUT_S
        try:
            # Wine's own processes may keep the terminal open after the
            # program ends: a quiet second after its end is the end.
            while time.monotonic() < deadline:
                if not select.select([controller], [], [], 1)[0]:
                    if process.poll() is not None:
                        break
                    continue
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the terminal's last user has gone
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(controller)
        return process.wait(timeout=RUN_TIMEOUT_S), shown.decode("utf-8", "replace")

    def json(self, *args):
        status, out, err = self.run(*args, "--json")
        try:
            report = json.loads(out)
        except ValueError:
            raise Failure(f"{args}: no JSON on stdout (status {status}): {out!r} {err[-400:]!r}") from None
        if report.get("exitCode") != status:
            raise Failure(f"{args}: exit status {status}, but the report says {report.get('exitCode')}")
        return status, report


def expect(what, got, want):
    if got != want:
        raise Failure(f"{what}: {got!r}, expected {want!r}")


def run_cli(sim_exe, shipped_exe, prefix, work):
    env = wine_env(prefix)  # no display
    state_path = os.path.join(work, "state.json")
    simulate = "--simulate=" + windows_path(state_path)
    cli = Cli(sim_exe, env, work)
    try:
        start = time.monotonic()
        status, report = cli.json("status", simulate)
        expect("status", (status, report["device"]["model"], report["device"]["firmware"]["text"]),
               (EXIT_OK, "Tempivox", "1.4"))
        log(f"status in {time.monotonic() - start:.1f} s (Wine session started)")

        status, report = cli.json("check", simulate)
        expect("check", (status, report["outcome"], report["current"]["text"], report["latest"]["text"]),
               (EXIT_OK, "upgradeAvailable", "1.4", "1.5"))

        start = time.monotonic()
        status, report = cli.json("update", "--yes", simulate)
        expect("update", (status, report["success"], report["target"]["text"]), (EXIT_OK, True, "1.5"))
        if "Your Tempivox has been successfully updated to FW 1.5." not in report["messages"]:
            raise Failure(f"update: {report['messages']}")
        with open(state_path, encoding="utf-8") as f:
            device = json.load(f)["devices"][0]
        expect("the simulated device after the update", (device["version"], device["mode"]), ("1.5", "normal"))
        log(f"update in {time.monotonic() - start:.1f} s")

        status, report = cli.json("check", simulate)
        expect("second check", (status, report["outcome"]), (EXIT_NOTHING_TO_DO, "upToDate"))

        status, out, err = cli.run("--help")
        click_lines = [line for line in out.splitlines() if line.startswith("  click ")]
        listed = [f for f in READ_FORMATS if click_lines and f in click_lines[0]]
        if status != EXIT_OK or listed != list(READ_FORMATS) or any(f in out for f in UNREAD_FORMATS):
            raise Failure(f"--help: status {status}, the click line {click_lines!r}, formats listed {listed!r}, "
                          f"unread formats named: {[f for f in UNREAD_FORMATS if f in out]!r}")

        os.makedirs(os.path.join(work, FOLDER))
        for name, slot, code in CLICKS:
            path = os.path.join(work, name)
            if code == EXIT_OK:
                (write_aiff if name.endswith(".aiff") else write_wav)(path)
            status, out, err = cli.run("click", "--slot", str(slot), windows_path(path), "--yes", simulate)
            expect(f"click {name!r} exit status ({out[-300:]!r} {err[-300:]!r})", status, code)
            if code == EXIT_NO_INPUT and windows_path(path) not in err:
                raise Failure(f"click {name!r}: the message does not name the path intact: {err!r}")
            with open(state_path, encoding="utf-8") as f:
                pages = set(int(p) for p in json.load(f)["devices"][0]["pages"])
            slot_pages = set(range(FIRST_SLOT_PAGE + (slot - 1) * PAGES_PER_SLOT,
                                   FIRST_SLOT_PAGE + slot * PAGES_PER_SLOT))
            written = slot_pages <= pages
            expect(f"click {name!r}: slot {slot}'s pages written", written, code == EXIT_OK)
            read_as = "AIFF file" if name.endswith(".aiff") else "WAV file"
            if code == EXIT_OK and ("Custom click upload successful" not in out or read_as not in out):
                raise Failure(f"click {name!r}: {out!r}")
            log(f"click {name!r} on slot {slot}: status {status}")

        status, out, err = cli.run("click", "--slot", "5", windows_path(os.path.join(work, CLICKS[0][0])), "--yes",
                                   simulate)
        expect("click on slot 5", status, EXIT_USAGE)

        # The shipped console program has no simulator in it.
        shipped = Cli(shipped_exe, env, work)

        # A console shows a name outside ASCII as it is, whatever its code
        # page: the message reaches it as UTF-16, not as UTF-8 bytes.
        missing = windows_path(os.path.join(work, FOLDER, "\u00dcber firmware.fw"))
        status, shown = shipped.run_on_console("update", "--file", missing, "--yes")
        if status != EXIT_NO_INPUT or f"'{missing}' does not exist" not in shown:
            raise Failure(f"on a console: status {status}, {shown[-400:]!r}")

        status, out, err = shipped.run("status", simulate)
        if "This build of larkspur-update has no simulation" not in err or status != EXIT_USAGE:
            raise Failure(f"the shipped program with --simulate: status {status}, {out!r} {err!r}")
    finally:
        end_session(env)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    sim_exe, shipped_exe, prefix = (os.path.abspath(a) for a in sys.argv[1:])
    return run_in_work_folder(log, "cli", lambda work: run_cli(sim_exe, shipped_exe, prefix, work),
                              (Failure, KeyError, RuntimeError, subprocess.TimeoutExpired))


if __name__ == "__main__":
    sys.exit(main())
