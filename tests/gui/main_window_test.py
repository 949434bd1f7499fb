"""The real program under Xvfb: its window, its buttons, quitting, the single
instance and the soft restart started from the command line."""

import os
import re
import subprocess
import time
import unittest

from x11session import App, Xvfb, send_wm_delete

EXE = os.environ["LARKSPUR_APP_EXE"]
ARTIFACTS = os.environ["LARKSPUR_ARTIFACTS"]
TITLE = "Larkspur Firmware Update"
CHECK = "Check for updates..."
CLOSE = "Close"
RESTART_PAUSE_MS = 200


def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    return re.search(r"#([0-9A-Fa-f]{6})", out.splitlines()[-1]).group(1).upper()


class MainWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.xvfb = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()

    def start(self, *args, home=None):
        app = App(self.xvfb, EXE, args, home=home)
        self.addCleanup(app.stop)
        return app

    def test_window_content_and_close_button(self):
        app = self.start()
        wid = app.window_id()
        app.probe.wait_for("button ")

        self.assertEqual(app.title(wid), TITLE)
        geometry = app.geometry(wid)
        self.assertEqual((geometry["width"], geometry["height"]), (330, 170))
        self.assertIn("content size=330x170", app.probe.texts())
        self.assertEqual(app.probe.buttons(), {CHECK: (75, 35, 180, 40), CLOSE: (75, 95, 180, 40)})

        # Centred on the 1024x768 screen.
        self.assertLessEqual(abs(geometry["x"] - (1024 - 330) // 2), 1)
        self.assertLessEqual(abs(geometry["y"] - (768 - 170) // 2), 1)

        time.sleep(0.3)  # let the first paint land
        shot = os.path.join(ARTIFACTS, "main-window.png")
        app.screenshot(shot)
        ox, oy = geometry["x"], geometry["y"]
        subprocess.run(["convert", shot, "-crop", "330x170+%d+%d" % (ox, oy), "+repage",
                        os.path.join(ARTIFACTS, "main-window-content.png")], check=True)
        self.assertEqual(pixel(shot, ox + 10, oy + 10), "555555", "the panel is painted grey")
        self.assertEqual(pixel(shot, ox + 320, oy + 160), "555555")
        for name, (bx, by, bw, bh) in app.probe.buttons().items():
            self.assertNotEqual(pixel(shot, ox + bx + 3, oy + by + bh // 2), "555555", name + " is drawn")

        self.assertNotIn("check-clicked", " ".join(app.probe.texts()), "no check runs by itself")

        app.click(wid, 75 + 90, 95 + 20)
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(app.probe.texts()[-1], "shutdown")

    def test_check_button_runs_the_check(self):
        app = self.start()
        wid = app.window_id()
        app.probe.wait_for("button ")
        app.click(wid, 75 + 90, 35 + 20)
        app.probe.wait_for("check-clicked restartAttempted=0")
        # No device on the test machine: the first dialog, drawn by JUCE on
        # Linux, with nothing asked of the network.
        _, line = app.probe.wait_for('dialog title="No device connected"')
        self.assertIn('buttons="Close"', line)
        app.probe.wait_for('dialog-button text="Close"')
        time.sleep(0.3)
        app.screenshot(os.path.join(ARTIFACTS, "main-window-no-device.png"))
        self.assertIsNone(app.proc.poll())

    def test_title_bar_close_quits(self):
        app = self.start()
        wid = app.window_id()
        app.probe.wait_for("button ")
        # Under heavy load JUCE 7.0.5 has been seen to drop a close request
        # that arrives while it is still settling its new window; a user's
        # click comes later, and a user whose click did nothing clicks again.
        time.sleep(0.5)
        for _ in range(10):
            send_wm_delete(self.xvfb.display, int(wid))
            try:
                app.proc.wait(1)
                break
            except subprocess.TimeoutExpired:
                pass
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(app.probe.texts()[-1], "shutdown")

    def test_second_instance_exits_and_leaves_the_first_alone(self):
        first = self.start()
        wid = first.window_id()
        first.probe.wait_for("button ")
        before_geometry = first.geometry(wid)
        before_trace = first.probe.texts()

        for args in ((), ("internal-restart-command",)):
            second = self.start(*args, home=first.home)
            started = time.monotonic()
            self.assertEqual(second.wait_exit(timeout=10), 0, args)
            self.assertLess(time.monotonic() - started, 5, "the second process ends at once")
            self.assertFalse(any(t.startswith(("initialise", "window")) for t in second.probe.texts()),
                             "the second process opens no window: %r" % second.probe.texts())

        time.sleep(0.5)
        self.assertIsNone(first.proc.poll())
        self.assertEqual(first.geometry(wid), before_geometry)
        self.assertEqual(first.probe.texts(), before_trace, "the running instance did nothing")
        self.assertEqual(first.window_id(), wid)

    def test_restart_command_rebuilds_after_two_pauses_and_clicks_check(self):
        app = self.start("internal-restart-command")
        app.window_id()
        started, _ = app.probe.wait_for("initialise ")
        shown, _ = app.probe.wait_for("window title=")
        trigger, _ = app.probe.wait_for("soft-restart trigger-click")
        clicked, _ = app.probe.wait_for("check-clicked restartAttempted=1")

        self.assertGreaterEqual(shown - started, RESTART_PAUSE_MS)
        self.assertGreaterEqual(trigger - shown, RESTART_PAUSE_MS)
        self.assertGreaterEqual(clicked, trigger)
        self.assertEqual(app.probe.buttons(), {CHECK: (75, 35, 180, 40), CLOSE: (75, 95, 180, 40)})

    def test_other_command_lines_are_an_ordinary_start(self):
        for args in (("internal-restart-command ",), ("Internal-Restart-Command",),
                     ("internal-restart-command", "more"), ("--internal-restart-command",)):
            with self.subTest(args=args):
                app = self.start(*args)
                wid = app.window_id()
                app.probe.wait_for("button ")
                time.sleep(1.0)  # longer than both pauses together
                self.assertFalse(any(t.startswith("check-clicked") or t.startswith("soft-restart")
                                     for t in app.probe.texts()), app.probe.texts())
                app.click(wid, 75 + 90, 95 + 20)
                self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
