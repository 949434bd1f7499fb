#!/usr/bin/env python3
"""Smoke test of the Windows program under Wine, inside its own Xvfb.

Starts "Larkspur Firmware Update.exe" in a fresh Wine prefix and checks that
the main window appears with its title and both buttons, that it draws and
keeps redrawing (a hovered button changes colour), that "Check for
updates..." with no device shows the "No device connected" message box,
saves screenshots as artifacts, and that a click on "Close" ends the program
with exit status 0.

    wine_smoke_test.py EXE ARTIFACT_DIR

Uses the GUI tests' x11session helpers (tests/gui on PYTHONPATH).
"""

import os
import re
import shutil
import subprocess
import sys
import time

from wine_prefix import run_in_work_folder
from x11session import ProbeLog, Xvfb, stop_process

TITLE = "Larkspur Firmware Update"
BUTTONS = {"Check for updates...": (75, 35, 180, 40), "Close": (75, 95, 180, 40)}
CONTENT_SIZE = (330, 170)
NO_DEVICE_TITLE = "No device connected"
BACKGROUND_RGB = (0x55, 0x55, 0x55)

# A fresh prefix takes about 15 s here; a busy machine may need much more.
PREFIX_TIMEOUT_S = 240
WINDOW_TIMEOUT_S = 120
REPAINT_TIMEOUT_S = 10
EXIT_TIMEOUT_S = 60


class SmokeFailure(Exception):
    pass


def log(message):
    print(f"[wine-smoke] {message}", flush=True)


def wait_for(what, timeout_s, probe, interval_s=0.2):
    """Polls probe() until it returns something truthy; fails after timeout_s."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise SmokeFailure(f"timed out after {timeout_s} s waiting for {what}")
        time.sleep(interval_s)


class Screen:
    """The Xvfb display, seen and driven from outside."""

    def __init__(self, env):
        self.env = env

    def run(self, *args):
        return subprocess.run(args, env=self.env, check=True, capture_output=True, text=True).stdout

    def find_window(self, title):
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"],
                                env=self.env, capture_output=True, text=True)
        ids = result.stdout.split()
        return ids[0] if ids else None

    def window_size(self, window):
        out = self.run("xdotool", "getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def screenshot(self, window, path):
        self.run("import", "-window", window, path)

    def pixel(self, png, x, y):
        out = subprocess.run(["convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgb:-"],
                             check=True, capture_output=True).stdout
        return tuple(out[:3])

    def move_to(self, window, x, y):
        self.run("xdotool", "mousemove", "--window", window, str(x), str(y))

    def click(self, window, x, y):
        self.run("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1")


def centre(bounds):
    x, y, w, h = bounds
    return x + w // 2, y + h // 2


def check_window_content(probe):
    texts = probe.texts()
    if f'window title="{TITLE}"' not in texts:
        raise SmokeFailure(f"the trace shows no window titled {TITLE!r}: {texts}")
    if "wine-repaint-pump started" not in texts:
        raise SmokeFailure("the program did not recognise Wine and start its repaint pump")
    if probe.buttons() != BUTTONS:
        raise SmokeFailure(f"buttons are {probe.buttons()}, expected {BUTTONS}")
    hidden = [t for t in texts if t.startswith("button ") and not t.endswith("visible=1")]
    if hidden:
        raise SmokeFailure(f"buttons not visible: {hidden}")


def check_for_updates_without_device(screen, window, probe, artifacts):
    """No device under Wine: "Check for updates..." ends in the first dialog,
    a native message box on Windows, which a key press closes."""
    screen.click(window, *centre(BUTTONS["Check for updates..."]))
    dialog = wait_for(f'a window titled "{NO_DEVICE_TITLE}"', WINDOW_TIMEOUT_S,
                      lambda: screen.find_window(NO_DEVICE_TITLE))
    texts = probe.texts()
    if not any(t.startswith(f'dialog title="{NO_DEVICE_TITLE}"') and 'buttons="Close"' in t for t in texts):
        raise SmokeFailure(f"the trace shows no {NO_DEVICE_TITLE!r} dialog with one \"Close\" button: {texts[-5:]}")
    time.sleep(1.0)  # let Wine draw it
    screen.run("import", "-window", "root", os.path.join(artifacts, "wine-smoke-no-device-dialog.png"))
    log(f'"{NO_DEVICE_TITLE}" shown as window {dialog}')

    # The box has the keyboard focus; Return presses its only button.
    screen.run("xdotool", "key", "Return")
    wait_for("the dialog to close", REPAINT_TIMEOUT_S, lambda: not screen.find_window(NO_DEVICE_TITLE))
    log("dialog closed")


def run_smoke(exe, artifacts, work):
    xvfb = app = None
    prefix = os.path.join(work, "prefix")
    probe = ProbeLog(os.path.join(work, "probe.txt"))
    env = {}
    try:
        xvfb = Xvfb()
        log(f"Xvfb on display {xvfb.display} (pid {xvfb.proc.pid})")
        env = xvfb.env(
            WINEPREFIX=prefix,
            # No Mono or Gecko installer dialogs in a fresh prefix.
            WINEDLLOVERRIDES="mscoree,mshtml=",
            WINEDEBUG="fixme-all",
            LARKSPUR_UI_PROBE="Z:" + probe.path.replace("/", "\\"))
        screen = Screen(env)

        start = time.monotonic()
        subprocess.run(["wine", "wineboot", "--init"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=PREFIX_TIMEOUT_S)
        subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=PREFIX_TIMEOUT_S)
        log(f"fresh Wine prefix ready in {time.monotonic() - start:.1f} s")

        start = time.monotonic()
        with open(os.path.join(artifacts, "wine-smoke-app.log"), "w") as app_log:
            app = subprocess.Popen(["wine", exe], env=env, stdout=app_log, stderr=subprocess.STDOUT)
        window = wait_for(f'a window titled "{TITLE}"', WINDOW_TIMEOUT_S, lambda: screen.find_window(TITLE))
        wait_for("the trace's button lines", WINDOW_TIMEOUT_S, lambda: len(probe.buttons()) >= len(BUTTONS))
        log(f"window {window} up {time.monotonic() - start:.1f} s after start")
        check_window_content(probe)

        # Without a window manager the X window is exactly the client area.
        wait_for("the window to map at its content size", WINDOW_TIMEOUT_S,
                 lambda: screen.window_size(window) == CONTENT_SIZE)

        def pixel_now(png, x, y):
            screen.screenshot(window, png)
            return screen.pixel(png, x, y)

        shot = os.path.join(artifacts, "wine-smoke-main-window.png")
        wait_for("the grey panel to be drawn", REPAINT_TIMEOUT_S,
                 lambda: pixel_now(shot, 10, 10) == BACKGROUND_RGB)
        check_x, check_y, _, _ = BUTTONS["Check for updates..."]
        face = (check_x + 10, check_y + 10)  # inside the button, clear of its text
        idle_face = screen.pixel(shot, *face)
        if idle_face == BACKGROUND_RGB:
            raise SmokeFailure('the "Check for updates..." button is not drawn')
        screen.run("import", "-window", "root", os.path.join(artifacts, "wine-smoke-screen.png"))
        log(f"screenshot saved: {shot}")

        # JUCE asks for a repaint when the pointer enters a button; the face
        # only changes if repaints after the first paint reach the screen.
        screen.move_to(window, *centre(BUTTONS["Check for updates..."]))
        hover = os.path.join(artifacts, "wine-smoke-hover.png")
        wait_for("the hovered button to be redrawn", REPAINT_TIMEOUT_S,
                 lambda: pixel_now(hover, *face) != idle_face, interval_s=0.5)
        log("hovered button redrawn")

        check_for_updates_without_device(screen, window, probe, artifacts)

        screen.click(window, *centre(BUTTONS["Close"]))
        try:
            status = app.wait(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise SmokeFailure(f'the program did not end within {EXIT_TIMEOUT_S} s of a click on "Close"')
        if status != 0:
            raise SmokeFailure(f'the program ended with status {status} after "Close", expected 0')
        if probe.texts()[-1:] != ["shutdown"]:
            raise SmokeFailure(f"the program ended without its orderly shutdown: {probe.texts()}")
        log('"Close" ended the program with status 0')
    finally:
        if os.path.exists(probe.path):
            shutil.copy(probe.path, os.path.join(artifacts, "wine-smoke-trace.txt"))
        if app is not None:
            stop_process(app)
        if os.path.isdir(prefix):
            # Ends what still runs in this prefix only (wineserver, services).
            subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        if xvfb is not None:
            xvfb.stop()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    exe, artifacts = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.path.isfile(exe):
        print(f"no such program: {exe}", file=sys.stderr)
        return 1
    os.makedirs(artifacts, exist_ok=True)
    return run_in_work_folder(log, "smoke", lambda work: run_smoke(exe, artifacts, work),
                              (SmokeFailure, subprocess.CalledProcessError, subprocess.TimeoutExpired))


if __name__ == "__main__":
    sys.exit(main())
