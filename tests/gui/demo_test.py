"""The demo executable started as a user starts it, under Xvfb: its window,
then "Check for updates..." and "Upgrade" pressed with the mouse, the whole
update against the simulated Tempivox and the demo's own firmware server, and
a second check that finds the device up to date. Screenshots go to the
artifacts folder."""

import os
import re
import signal
import time
import unittest

from x11session import App, Xvfb, send_wm_delete

EXE = os.environ["LARKSPUR_DEMO_EXE"]
ARTIFACTS = os.environ["LARKSPUR_ARTIFACTS"]
TITLE = "Larkspur Firmware Update Demo"
CHECK_CENTRE = (75 + 90, 35 + 20)
# A whole update at the simulator's real pace, with room for a loaded machine.
UPDATE_BOUND_S = 120


def dialog_buttons(probe):
    """The buttons of the latest message box, by text: their centres on the
    screen."""
    texts = probe.texts()
    last = max(i for i, t in enumerate(texts) if t.startswith("dialog title="))
    found = {}
    for text in texts[last:]:
        m = re.match(r'dialog-button text="(.*)" screen=(-?\d+),(-?\d+),(\d+),(\d+)', text)
        if m:
            x, y, w, h = (int(v) for v in m.group(2, 3, 4, 5))
            found[m.group(1)] = (x + w // 2, y + h // 2)
    return found


class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.xvfb = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()

    def shot(self, app, name):
        app.screenshot(os.path.join(ARTIFACTS, name))

    def press_dialog_button(self, app, text):
        buttons = dialog_buttons(app.probe)
        self.assertIn(text, buttons, app.probe.texts()[-8:])
        x, y = buttons[text]
        app.xdotool("mousemove", str(x), str(y))
        time.sleep(0.1)
        app.xdotool("click", "1")

    def progress_window_shown(self, app):
        """Waits for the update's progress window to be on the screen; false
        if the update ended without one."""
        while not any(t.startswith("firmware-update-done") for t in app.probe.texts()):
            out = app.xdotool("search", "--onlyvisible", "--name", "^Firmware update in progress$", check=False)
            if out.split():
                # JUCE made this window with the update task, before the main
                # window, and on X it raises windows only by asking the window
                # manager. A desktop's window manager raises a window when it
                # is shown; Xvfb has none, so do what it would.
                app.xdotool("windowraise", out.split()[0], check=False)
                time.sleep(0.2)  # its status line and bar painted
                return True
            time.sleep(0.02)
        return False

    def wait_dialog(self, app, title, timeout=30):
        _, line = app.probe.wait_for('dialog title="%s"' % title, timeout)
        app.probe.wait_for("dialog-button ", 5)
        time.sleep(0.3)  # let it paint before the picture
        return line

    def test_check_then_upgrade_ends_in_success(self):
        app = App(self.xvfb, EXE)
        self.addCleanup(app.stop)
        wid = app.window_id()
        self.assertEqual(app.title(wid), TITLE)
        app.probe.wait_for("demo server=http://127.0.0.1:")
        time.sleep(0.3)
        self.shot(app, "demo-main-window.png")

        app.click(wid, *CHECK_CENTRE)
        line = self.wait_dialog(app, "New firmware available")
        self.assertIn('buttons="Upgrade","See Changelog","Close"', line)
        self.shot(app, "demo-dialog-new-firmware-available.png")

        self.press_dialog_button(app, "Upgrade")
        app.probe.wait_for('update-started version="1.5"')
        self.assertTrue(self.progress_window_shown(app), "the progress window showed while the update ran")
        self.shot(app, "demo-progress-window.png")

        line = self.wait_dialog(app, "Firmware update successful", UPDATE_BOUND_S)
        self.assertIn("icon=%d" % 3, line, "the info icon")  # juce::MessageBoxIconType::InfoIcon
        self.assertIn('firmware-update-done success=1 error=""', app.probe.texts())
        self.shot(app, "demo-dialog-firmware-update-successful.png")

        # Closing it starts nothing; a second check finds the new firmware.
        self.press_dialog_button(app, "Close")
        time.sleep(0.5)
        app.click(wid, *CHECK_CENTRE)
        self.wait_dialog(app, "Up to date")
        self.shot(app, "demo-dialog-up-to-date.png")
        self.assertIsNone(app.proc.poll())

    def start_demo_update(self, xvfb):
        """Starts the demo, checks for updates and accepts the upgrade it offers."""
        app = App(xvfb, EXE)
        self.addCleanup(app.stop)
        wid = app.window_id()
        app.probe.wait_for("demo server=http://127.0.0.1:")
        time.sleep(0.3)
        app.click(wid, *CHECK_CENTRE)
        self.wait_dialog(app, "New firmware available")
        self.press_dialog_button(app, "Upgrade")
        return app, wid

    def quit_during_update_shows_the_result_first(self, ask_to_quit, artifact, attempts=3):
        for attempt in range(attempts):
            app, wid = self.start_demo_update(self.xvfb)
            app.probe.wait_for('update-started version="1.5"')
            self.assertTrue(self.progress_window_shown(app))

            ask_to_quit(app, wid)
            try:
                app.probe.wait_for("quit-requested jobRunning=1")
                break
            except AssertionError:
                # The case needs the quit to reach the program while its
                # job runs. On a loaded machine the X events have lagged
                # behind the whole demo update of a few seconds: the job
                # had ended first, which judges nothing, so run it again.
                texts = app.probe.texts()
                ended_first = any(t.startswith("firmware-update-done") for t in texts) and not any(
                    t.startswith("quit-requested jobRunning=1") for t in texts)
                if not ended_first or attempt == attempts - 1:
                    raise
                app.stop()
        _, stop = app.probe.wait_for("stop-requested response=")
        # Stopped before writing, the job ends with its own message; once
        # writing, it runs to its end.
        title = "Firmware update failed" if stop.endswith("response=1") else "Firmware update successful"
        self.wait_dialog(app, title, UPDATE_BOUND_S)
        self.shot(app, artifact)
        time.sleep(1.0)
        self.assertIsNone(app.proc.poll(), "the program waits for its result to be read")

        self.press_dialog_button(app, "Close")
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(app.probe.texts()[-1], "shutdown")

    def test_title_bar_close_during_update_shows_the_result_then_quits(self):
        def close(app, _):
            # The main window as it is at this moment, and once more if the
            # first request went unseen, as a user presses close again: in
            # one CI run on a loaded machine the first never reached the
            # program's trace, though JUCE passes every close it gets on.
            for _attempt in range(2):
                out = app.xdotool("search", "--onlyvisible", "--name", "^Larkspur Firmware Update Demo$")
                send_wm_delete(self.xvfb.display, int(out.split()[0]))
                try:
                    app.probe.wait_for("quit-requested jobRunning=", 3)
                    return
                except AssertionError:
                    pass

        self.quit_during_update_shows_the_result_first(close, "demo-dialog-after-close-during-update.png")

    def test_sigterm_during_update_shows_the_result_then_quits(self):
        self.quit_during_update_shows_the_result_first(lambda app, wid: app.proc.send_signal(signal.SIGTERM),
                                                       "demo-dialog-after-sigterm-during-update.png")

    def test_x_session_ending_while_writing_lets_the_update_finish_first(self):
        # Its own X server, ended here as a logout ends the session's.
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        app, wid = self.start_demo_update(xvfb)
        app.probe.wait_for("job-writing", UPDATE_BOUND_S)

        xvfb.stop()
        # libX11 ends the program once the connection's error handler
        # returns; that must come after the job, with the device written
        # and confirmed on its new version.
        app.wait_exit(UPDATE_BOUND_S)
        texts = app.probe.texts()
        self.assertIn("x-connection-lost jobRunning=1", texts)
        # On success the error text is whatever an earlier step left.
        self.assertTrue(texts[-1].startswith("x-connection-lost job-ended success=1 "), texts[-6:])
        self.assertLess(texts.index("x-connection-lost jobRunning=1"), len(texts) - 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
