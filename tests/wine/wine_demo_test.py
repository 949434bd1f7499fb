#!/usr/bin/env python3
"""The Windows demo under Wine, inside its own Xvfb: the Windows program's
own window, native message boxes (task dialogs), threads and WinINet HTTP
client against the simulated Tempivox 1.4 in its process and its firmware
server on 127.0.0.1 offering 1.5.

"Check for updates..." shows "New firmware available"; while it is open the
main window takes no clicks (the box is modal to it, as on Windows); Return
presses "Upgrade"; the progress window shows and draws; "Firmware update
successful" follows; a second check says "Up to date", whose "Close" is the
second button. Every box's title, text and buttons come from the program's
trace, each box is found on the screen by its title, and the index each
press hands the program's callback is checked. Screenshots of the offer, the
progress window and the success box go to ARTIFACT_DIR.

    wine_demo_test.py DEMO_EXE ARTIFACT_DIR PREFIX

Uses the shared prefix of wine_prefix.py and the smoke test's helpers
(tests/gui and tests/wine on PYTHONPATH).
"""

import os
import shutil
import subprocess
import sys
import time

from wine_prefix import end_session, run_in_work_folder, windows_path, wine_env
from wine_smoke_test import WINDOW_TIMEOUT_S, Screen, SmokeFailure, centre, wait_for
from x11session import ProbeLog, Xvfb, stop_process

TITLE = "Larkspur Firmware Update Demo"
BUTTONS = {"Check for updates...": (75, 35, 180, 40), "Close": (75, 95, 180, 40)}
PROGRESS_TITLE = "Firmware update in progress"
INFO_ICON = 3  # juce::MessageBoxIconType::InfoIcon
# A whole update at the simulator's real pace, with room for a loaded machine.
UPDATE_TIMEOUT_S = 180
EXIT_TIMEOUT_S = 60

OFFER = ("New firmware available", ["Upgrade", "See Changelog", "Close"],
         r"The current firmware of your Tempivox is FW 1.4\n\nNew firmware available: FW 1.5")
SUCCESS = ("Firmware update successful", ["Close"], "Your Tempivox has been successfully updated to FW 1.5.")
UP_TO_DATE = ("Up to date", ["See Changelog", "Close"],
              r"Your Tempivox already has the latest firmware.\n\nCurrent firmware version: FW 1.5")


def log(message):
    print(f"[wine-demo] {message}", flush=True)


class Demo:
    def __init__(self, screen, probe, artifacts):
        self.screen, self.probe, self.artifacts = screen, probe, artifacts

    def shot(self, name):
        path = os.path.join(self.artifacts, name)
        self.screen.run("import", "-window", "root", path)
        return path

    def count(self, prefix):
        return sum(1 for t in self.probe.texts() if t.startswith(prefix))

    def wait_box(self, box, timeout_s=WINDOW_TIMEOUT_S):
        """Waits for the message box on the screen; checks its trace line."""
        title, buttons, text = box
        window = wait_for(f'a window titled "{title}"', timeout_s, lambda: self.screen.find_window(title))
        expected = (f'dialog title="{title}" icon={INFO_ICON} buttons=' + ",".join(f'"{b}"' for b in buttons) +
                    f' text="{text}"')
        lines = [t for t in self.probe.texts() if t.startswith(f'dialog title="{title}"')]
        if lines[-1:] != [expected]:
            raise SmokeFailure(f"the trace's box is {lines[-1:]}, expected {expected!r}")
        time.sleep(1.0)  # let Wine draw it
        log(f'"{title}" shown as window {window}')
        return window

    def press(self, box, keys, index):
        """Presses a button of the box with keys; checks the index the
        program's callback receives and that the box goes."""
        title = box[0]
        answered = f'dialog-answered title="{title}" button='
        before = self.count(answered)
        self.screen.run("xdotool", "key", "--delay", "200", *keys)
        wait_for(f'the answer to "{title}"', WINDOW_TIMEOUT_S, lambda: self.count(answered) > before)
        got = [t for t in self.probe.texts() if t.startswith(answered)][-1]
        if got != f"{answered}{index}":
            raise SmokeFailure(f'{" ".join(keys)} on "{title}" gave {got!r}, expected button {index} '
                               f'("{box[1][index]}")')
        wait_for(f'"{title}" to close', WINDOW_TIMEOUT_S, lambda: not self.screen.find_window(title))


def run_demo(exe, artifacts, prefix, work):
    xvfb = app = None
    probe = ProbeLog(os.path.join(work, "probe.txt"))
    env = wine_env(prefix)
    try:
        xvfb = Xvfb()
        log(f"Xvfb on display {xvfb.display} (pid {xvfb.proc.pid})")
        env = wine_env(prefix, DISPLAY=xvfb.display, LARKSPUR_UI_PROBE=windows_path(probe.path))
        screen = Screen(env)
        demo = Demo(screen, probe, artifacts)

        start = time.monotonic()
        with open(os.path.join(artifacts, "wine-demo-app.log"), "w") as app_log:
            app = subprocess.Popen(["wine", exe], env=env, stdout=app_log, stderr=subprocess.STDOUT)
        window = wait_for(f'a window titled "{TITLE}"', WINDOW_TIMEOUT_S, lambda: screen.find_window(TITLE))
        probe.wait_for("demo server=http://127.0.0.1:", WINDOW_TIMEOUT_S)
        wait_for("the trace's button lines", WINDOW_TIMEOUT_S, lambda: len(probe.buttons()) >= len(BUTTONS))
        if probe.buttons() != BUTTONS:
            raise SmokeFailure(f"buttons are {probe.buttons()}, expected {BUTTONS}")
        log(f"window {window} up {time.monotonic() - start:.1f} s after start")
        time.sleep(1.0)
        demo.shot("wine-demo-main-window.png")

        screen.click(window, *centre(BUTTONS["Check for updates..."]))
        demo.wait_box(OFFER)
        demo.shot("wine-demo-offer.png")

        # The box is modal to the main window: a second click on the main
        # window's button while it is open starts no second check.
        # (The box is centred on the screen, over the button's middle: its
        # top edge is clear of it.)
        checks = demo.count("check-clicked")
        check_x, check_y, check_w, _ = BUTTONS["Check for updates..."]
        screen.click(window, check_x + check_w // 2, check_y + 4)
        time.sleep(2.0)
        if demo.count("check-clicked") != checks or demo.count('dialog title="') != 1:
            raise SmokeFailure(f"the main window took a click while its box was open: {probe.texts()[-4:]}")

        # Return presses the default button, the first.
        demo.press(OFFER, ["Return"], 0)
        probe.wait_for('update-started version="1.5"', 10)

        progress = None
        while progress is None and demo.count("firmware-update-done") == 0:
            progress = screen.find_window(PROGRESS_TITLE)
            time.sleep(0.05)
        if progress is None:
            raise SmokeFailure("the update ended without showing its progress window")
        # Made before the main window, it may be behind it; without a window
        # manager nothing raises it.
        screen.run("xdotool", "windowraise", progress)
        time.sleep(1.0)  # its status line and bar drawn
        progress_shot = os.path.join(artifacts, "wine-demo-progress-window.png")
        screen.screenshot(progress, progress_shot)
        demo.shot("wine-demo-progress.png")
        colours = subprocess.run(["convert", progress_shot, "-format", "%k", "info:"], check=True,
                                 capture_output=True, text=True).stdout.strip()
        if int(colours) < 4:
            raise SmokeFailure(f"the progress window is not drawn ({colours} colours)")
        log(f"progress window {progress} drawn ({colours} colours)")

        demo.wait_box(SUCCESS, UPDATE_TIMEOUT_S)
        if 'firmware-update-done success=1 error=""' not in probe.texts():
            raise SmokeFailure(f"the update did not succeed: {probe.texts()[-4:]}")
        demo.shot("wine-demo-success.png")
        demo.press(SUCCESS, ["Return"], 0)

        # The second check finds the new firmware. Tab moves to "Close".
        time.sleep(0.5)
        screen.click(window, *centre(BUTTONS["Check for updates..."]))
        demo.wait_box(UP_TO_DATE)
        demo.shot("wine-demo-up-to-date.png")
        demo.press(UP_TO_DATE, ["Tab", "space"], 1)
        if any(t.startswith("open-page") for t in probe.texts()):
            raise SmokeFailure(f'"Close" opened a page: {probe.texts()}')

        screen.click(window, *centre(BUTTONS["Close"]))
        try:
            status = app.wait(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise SmokeFailure(f'the demo did not end within {EXIT_TIMEOUT_S} s of a click on "Close"')
        if status != 0 or probe.texts()[-1:] != ["shutdown"]:
            raise SmokeFailure(f"the demo ended with status {status}, trace ending {probe.texts()[-2:]}")
        log(f'whole update and "Close" in {time.monotonic() - start:.1f} s')
    finally:
        if os.path.exists(probe.path):
            shutil.copy(probe.path, os.path.join(artifacts, "wine-demo-trace.txt"))
        if app is not None:
            stop_process(app)
        end_session(env)
        if xvfb is not None:
            xvfb.stop()


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    exe, artifacts, prefix = (os.path.abspath(a) for a in sys.argv[1:])
    if not os.path.isfile(exe):
        print(f"no such program: {exe}", file=sys.stderr)
        return 1
    os.makedirs(artifacts, exist_ok=True)
    return run_in_work_folder(log, "demo", lambda work: run_demo(exe, artifacts, prefix, work),
                              (SmokeFailure, AssertionError, subprocess.CalledProcessError, subprocess.TimeoutExpired))


if __name__ == "__main__":
    sys.exit(main())
