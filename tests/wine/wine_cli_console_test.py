#!/usr/bin/env python3
"""larkspur-update-sim.exe on a console while it writes a device, under Wine:
it tells the user not to close the window once writing begins, and its
hidden top-level window answers WM_QUERYENDSESSION, asked by a probe program
as Windows asks at a logoff, with TRUE before writing (the device's dry run)
and FALSE while writing; the window is gone with the program, and the update
ends with the device on the new version.

    wine_cli_console_test.py SIM_EXE PROBE_EXE PREFIX

Inside an Xvfb of its own (a free display Xvfb picks): without a display
Wine's windows are its null driver's, which other processes do not find.
What Wine 8 cannot show, read from its source: ShutdownBlockReasonCreate is a
stub that fails (dlls/user32/user_main.c), so no reason is listed; and
GetSystemMenu answers nothing for another process's window
(dlls/win32u/menu.c), which the console window is (conhost's), so the
greyed Close is checked only through the calls' seam (unit tests).
"""

import json
import os
import pty
import select
import subprocess
import sys
import time

from wine_prefix import end_session, run_in_work_folder, windows_path, wine_env
from x11session import Xvfb

RUN_TIMEOUT_S = 300
PROBE_TIMEOUT_S = 60
# The hidden window's class (cli/ConsoleCloseGuard.h).
SESSION_WINDOW_CLASS = "LarkspurUpdateSessionWindow"
DO_NOT_CLOSE = "writing firmware - do not close this window until the update has finished"
# Each page's check and write this much slower: the dry run then lasts several
# seconds under Wine, time for a probe to ask while it runs.
SLOW_FLASH_MS = 200


class Failure(Exception):
    pass


def log(message):
    print(f"[wine-cli-console] {message}", flush=True)


def ask_session_end(probe_exe, env):
    """What the program's hidden window answers, as the probe prints it."""
    result = subprocess.run(["wine", probe_exe, SESSION_WINDOW_CLASS], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=PROBE_TIMEOUT_S)
    return result.stdout.decode("utf-8", "replace").strip()


def run_update(sim_exe, probe_exe, env, simulate):
    """Runs the update on a terminal (Wine makes it the program's console),
    asks the probe at the dry run and once writing has begun; answers the
    exit status, what the terminal showed and the probe's two answers."""
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen(["wine", sim_exe, simulate, "--yes", "update"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal)
    finally:
        os.close(terminal)
    shown, answers = "", {}
    deadline = time.monotonic() + RUN_TIMEOUT_S
    try:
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
            shown += chunk.decode("utf-8", "replace")
            if "beforeWriting" not in answers and "Verifying firmware" in shown:
                answers["beforeWriting"] = ask_session_end(probe_exe, env)
            if "whileWriting" not in answers and DO_NOT_CLOSE in shown:
                answers["whileWriting"] = ask_session_end(probe_exe, env)
    finally:
        os.close(controller)
    return process.wait(timeout=RUN_TIMEOUT_S), shown, answers


def run_test(sim_exe, probe_exe, prefix, work):
    xvfb = Xvfb()
    try:
        run_on_display(sim_exe, probe_exe, prefix, work, xvfb.display)
    finally:
        xvfb.stop()


def run_on_display(sim_exe, probe_exe, prefix, work, display):
    env = wine_env(prefix, DISPLAY=display, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    state_path = os.path.join(work, "state.json")
    simulate = "--simulate=" + windows_path(state_path)
    try:
        made = subprocess.run(["wine", sim_exe, simulate, "status"], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_TIMEOUT_S)
        if made.returncode != 0:
            raise Failure(f"status: {made.returncode} {made.stderr[-400:]!r}")
        with open(state_path, encoding="utf-8") as f:
            state = json.load(f)
        state["devices"][0]["slowFlashMs"] = SLOW_FLASH_MS
        with open(state_path, "w", encoding="utf-8") as f:
            json.dump(state, f)

        status, shown, answers = run_update(sim_exe, probe_exe, env, simulate)
        after = ask_session_end(probe_exe, env)
        log(f"status {status}; the window answered {answers}, after the program: {after!r}")

        if status != 0 or "Firmware update successful" not in shown:
            raise Failure(f"the update: status {status}, {shown[-600:]!r}")
        if shown.count(DO_NOT_CLOSE) != 1:
            raise Failure(f"the note not to close the window, {shown.count(DO_NOT_CLOSE)} times: {shown[-600:]!r}")
        if answers.get("beforeWriting") != "answer 1":
            raise Failure(f"before writing the session's end should be allowed: {answers.get('beforeWriting')!r}")
        if answers.get("whileWriting") != "answer 0":
            raise Failure(f"while writing the session's end should be refused: {answers.get('whileWriting')!r}")
        if after != "absent":
            raise Failure(f"the hidden window outlived the program: {after!r}")
        with open(state_path, encoding="utf-8") as f:
            device = json.load(f)["devices"][0]
        if (device["version"], device["mode"]) != ("1.5", "normal"):
            raise Failure(f"the device after the update: {device['version']}, {device['mode']}")
    finally:
        end_session(env)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    sim_exe, probe_exe, prefix = (os.path.abspath(a) for a in sys.argv[1:])
    return run_in_work_folder(log, "console", lambda work: run_test(sim_exe, probe_exe, prefix, work),
                              (Failure, KeyError, RuntimeError, subprocess.TimeoutExpired))


if __name__ == "__main__":
    sys.exit(main())
