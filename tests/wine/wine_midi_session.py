#!/usr/bin/env python3
"""Starts or stops the Wine session that every MIDI test of a run shares.

    wine_midi_session.py start|stop

start: an Xvfb on a free display, the prefix in LARKSPUR_WINE_MIDI_STATE
(made once and kept: later runs start warm), a persistent wineserver and
Wine's session processes, all without umockdev's preload, so that none of
them holds a testbed that goes away with its test. Prints how long it took.
stop: ends that wineserver (wineserver -k on this prefix only) and the Xvfb,
by the process id start recorded.
"""

import json
import os
import subprocess
import sys
import time

from winemidi import STATE_DIR, WineMidiFailure, log, state_file, wine_env
from x11session import Xvfb

PREFIX_TIMEOUT_S = 300


def is_xvfb(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0]) == b"Xvfb"
    except OSError:
        return False


def stop():
    try:
        with open(state_file()) as f:
            session = json.load(f)
    except FileNotFoundError:
        return
    subprocess.run(["wineserver", "-k"], env=wine_env(session), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    pid = session["xvfb_pid"]
    if is_xvfb(pid):
        os.kill(pid, 15)
    os.remove(state_file())
    log(f"session stopped (Xvfb pid {pid})")


def start():
    os.makedirs(STATE_DIR, exist_ok=True)
    stop()  # a session a crashed run left behind
    xvfb = Xvfb()
    prefix = os.path.join(STATE_DIR, "prefix")
    session = {"display": xvfb.display, "xvfb_pid": xvfb.proc.pid, "prefix": prefix}
    with open(state_file(), "w") as f:
        json.dump(session, f)
    env = wine_env(session)

    started = time.monotonic()
    cold = not os.path.isdir(os.path.join(prefix, "drive_c"))
    if cold:
        subprocess.run(["wine", "wineboot", "--init"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=PREFIX_TIMEOUT_S)
        subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=PREFIX_TIMEOUT_S)
    # Kept running until stop: every program of the run joins this session.
    subprocess.run(["wineserver", "-p"], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=PREFIX_TIMEOUT_S)
    log(f"session on display {xvfb.display}, prefix {'made' if cold else 'reused'}, "
        f"ready in {time.monotonic() - started:.1f} s")


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("start", "stop") or not STATE_DIR:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        start() if sys.argv[1] == "start" else stop()
    except (WineMidiFailure, subprocess.CalledProcessError, subprocess.TimeoutExpired) as failure:
        log(f"FAILED: {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
