#!/usr/bin/python3
"""The window program's whole update, driven with the mouse as a user drives
it, on an Xvfb of its own: "Check for updates...", the offer of newer
firmware, "Upgrade", "Firmware update successful", a screenshot of that box,
then "Close" and "Close" and a clean exit.

    /usr/bin/python3 tests/realstack/gui_update_case.py --program PATH \\
        --server-url http://127.0.0.1:PORT/ --artifacts DIR [--timeout-s N]

PATH is the window program's loopback test build ("Larkspur Firmware Update
(loopback test)"); it gets the server URL in LARKSPUR_TEST_FIRMWARE_SERVER_URL
and reaches the device through the system's own MIDI ports and USB bus.
--demo drives the demo program (its device and server built in) with the
same steps instead, with no --server-url: how the steps are checked on a
machine without a device. --help lists the other options (each step's
timeout, the versions expected, extra environment for the program).

DIR receives gui-trace.txt (the program's LARKSPUR_UI_PROBE trace),
gui-program.log (its output) and gui-*.png screenshots; gui-failure.png
shows the screen at a failure. The empty files failure-shown (the failure
box is up) and display-killed (the Xvfb is gone) tell a runner that acts on
the device when those moments have come.

The same steps off the happy path, each chosen by an option:
--expect-box TITLE the check answers with this box (and --expect-words its
words), which is closed, and nothing is updated; --expect-immediate-update
the check starts the update without an offer (a device without valid
firmware); --expect-failure WORDS the update ends in "Firmware update
failed" with this error, and --recover-when FILE then waits for FILE (the
device is back) and checks again, which must end in success;
--kill-x-when FILE kills the Xvfb once FILE exists, while the job writes,
and the job must still end in success as the program goes; --run-as
UID:GID:GROUPS runs the program as that user.

Exit status: 0 when the case went as expected and the program quit cleanly
(or, with --kill-x-when, ended after its job), 1 when the case failed (the
reason on stderr), 2 for bad arguments or a missing tool. Xvfb and the
program are stopped by their process ids.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the source tree may be read-only (the guest)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "gui"))
from x11session import ProbeLog, Xvfb, send_wm_delete, stop_process  # noqa: E402

SERVER_URL_VARIABLE = "LARKSPUR_TEST_FIRMWARE_SERVER_URL"
CHECK = "Check for updates..."
CLOSE = "Close"
UPGRADE = "Upgrade"
OFFER_TITLE = "New firmware available"
SUCCESS_TITLE = "Firmware update successful"
FAILURE_TITLE = "Firmware update failed"
UP_TO_DATE_TITLE = "Up to date"
PROGRESS_TITLE = "Firmware update in progress"
# Made in the artifacts folder for the runner, which may act on the device
# then: the failure box is on the screen; the Xvfb has been killed.
FAILURE_SHOWN = "failure-shown"
DISPLAY_KILLED = "display-killed"
OFFER_TEXT = re.compile(r"The current firmware of your (.+) is FW (\S+)\n\nNew firmware available: FW (\S+)$")

HEARTBEAT_S = 30
# Before a click on a box or a window just shown: JUCE on a slow machine may
# still be settling it.
SETTLE_S = 1.0
# How long a click may go unanswered before it is made again, and only while
# its box is still on the screen: a box that has gone must not be clicked
# through to the window below.
CLICK_ANSWER_S = 15
CLICK_ATTEMPTS = 3
STOP_TIMEOUT_S = 10


class CaseFailure(Exception):
    pass


def log(message):
    print("[gui-case] %s" % message, flush=True)


def one_line(text):
    """A box's words for a one-line message."""
    return re.sub(r"\s*\n+\s*", " ", text)


def unescape(text):
    """The trace's one-line form of a box's words, back to the words."""
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), text)


class Deadline:
    """The whole case's time, shared by its steps."""

    def __init__(self, seconds):
        self.total = seconds
        self.end = time.monotonic() + seconds

    def remaining(self):
        return self.end - time.monotonic()

    def bound(self, step_s):
        return max(0.0, min(step_s, self.remaining()))


class WindowProgram:
    """One run of the window program on the case's display: the trace it
    writes, its windows and boxes, and clicks on them."""

    def __init__(self, xvfb, exe, artifacts, env, deadline, run_as=None):
        self.xvfb = xvfb
        self.artifacts = artifacts
        self.deadline = deadline
        self.home = tempfile.mkdtemp(prefix="larkspur-gui-case-")  # the single-instance lock lives here
        self.kept_trace = os.path.join(artifacts, "gui-trace.txt")
        if os.path.exists(self.kept_trace):
            os.remove(self.kept_trace)
        # The program appends to its trace at the end it finds; on a shared
        # folder (the guest's 9p results) that end can be stale while the
        # trace is read, and a line overwritten. So the trace is written in
        # the program's home on a local file system, and copied to the
        # artifacts at the end.
        trace = os.path.join(self.home, "gui-trace.txt")
        command = [exe]
        if run_as is not None:
            # The program writes its trace and lock as that user.
            uid, gid, groups = run_as
            os.chown(self.home, uid, gid)
            command = ["/usr/bin/setpriv", "--reuid=%d" % uid, "--regid=%d" % gid,
                       "--groups=" + ",".join(str(g) for g in groups), exe]
        self.probe = ProbeLog(trace)
        self.output = open(os.path.join(artifacts, "gui-program.log"), "wb")
        self.proc = subprocess.Popen(command, env=xvfb.env(HOME=self.home, LARKSPUR_UI_PROBE=trace, **env),
                                     stdout=self.output, stderr=subprocess.STDOUT, cwd=self.home)
        log("started %s (pid %d) on display %s" % (exe, self.proc.pid, xvfb.display))
        log("trace %s" % trace)

    # -- waiting --------------------------------------------------------

    def wait_for(self, what, step_s, probe, interval_s=0.1):
        """probe()'s first true answer; fails when the program ends, or the
        step's time or the case's runs out first."""
        timeout_s = self.deadline.bound(step_s)
        step_s = max(0.0, step_s)
        started = time.monotonic()
        next_note = started + HEARTBEAT_S
        while True:
            value = probe()
            if value:
                return value
            if self.proc.poll() is not None:
                raise CaseFailure("the program ended (status %d) while waiting for %s" % (self.proc.returncode, what))
            now = time.monotonic()
            if now - started >= timeout_s:
                why = ("the case's time (--timeout-s %g) ran out" % self.deadline.total
                       if self.deadline.remaining() <= 0 else "no answer within %g s" % step_s)
                raise CaseFailure("%s while waiting for %s" % (why, what))
            if now >= next_note:
                log("still waiting for %s (%.0f s); last trace line: %s" % (what, now - started, self.last_trace()))
                next_note = now + HEARTBEAT_S
            time.sleep(interval_s)

    def last_trace(self, count=1):
        texts = self.probe.texts()
        return " | ".join(texts[-count:]) if texts else "(none)"

    def count(self, prefix):
        return sum(1 for text in self.probe.texts() if text.startswith(prefix))

    def line_after(self, prefix, seen):
        """The first trace line with this prefix after the first `seen` of them."""
        lines = [text for text in self.probe.texts() if text.startswith(prefix)]
        return lines[seen] if len(lines) > seen else None

    # -- the display ----------------------------------------------------

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.xvfb.env(), capture_output=True, text=True).stdout

    def viewable(self, wid):
        info = subprocess.run(["xwininfo", "-id", wid], env=self.xvfb.env(), capture_output=True, text=True)
        return info.returncode == 0 and "IsViewable" in info.stdout

    def window_titled(self, title):
        for wid in self.xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(title)).split():
            if self.viewable(wid):
                return wid
        return None

    def main_window(self):
        """The main window as it is now (a soft restart makes a new one)."""
        for wid in self.xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid)).split():
            name = self.xdotool("getwindowname", wid).strip()
            if name.startswith("Larkspur Firmware Update") and self.viewable(wid):
                return wid
        return None

    def screenshot(self, name):
        path = os.path.join(self.artifacts, name)
        if shutil.which("import"):
            command = ["import", "-display", self.xvfb.display, "-window", "root", path]
        else:
            path = os.path.splitext(path)[0] + ".xwd"
            command = ["xwd", "-display", self.xvfb.display, "-root", "-silent", "-out", path]
        result = subprocess.run(command, env=self.xvfb.env(), capture_output=True, text=True)
        if result.returncode != 0:
            log("screenshot %s failed: %s" % (path, result.stderr.strip()))
            return None
        log("screenshot %s" % path)
        return path

    def click_screen(self, x, y):
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.2)
        self.xdotool("click", "1")

    # -- the main window ------------------------------------------------

    def wait_main_window(self, step_s):
        self.wait_for("the main window's buttons in the trace", step_s,
                      lambda: {CHECK, CLOSE} <= set(self.probe.buttons()))
        wid = self.wait_for("the main window on the display", step_s, self.main_window)
        time.sleep(SETTLE_S)
        return wid

    def press_main_button(self, text, step_s):
        x, y, w, h = self.probe.buttons()[text]
        wid = self.wait_for("the main window on the display", step_s, self.main_window)
        self.xdotool("mousemove", "--window", wid, str(x + w // 2), str(y + h // 2))
        time.sleep(0.2)
        self.xdotool("click", "1")

    # -- boxes ----------------------------------------------------------

    def dialogs(self):
        """(title, buttons, words) of every box shown so far, in order."""
        found = []
        for text in self.probe.texts():
            m = re.match(r'dialog title="(.*?)" icon=\d+ buttons=(.*?) text="(.*)"$', text)
            if m:
                found.append((m.group(1), re.findall(r'"(.*?)"', m.group(2)), unescape(m.group(3))))
        return found

    def dialog_buttons(self):
        """The latest box's buttons by text: their centres on the screen."""
        texts = self.probe.texts()
        starts = [i for i, t in enumerate(texts) if t.startswith("dialog title=")]
        found = {}
        for text in texts[starts[-1]:] if starts else []:
            m = re.match(r'dialog-button text="(.*)" screen=(-?\d+),(-?\d+),(\d+),(\d+)', text)
            if m:
                x, y, w, h = (int(v) for v in m.group(2, 3, 4, 5))
                found[m.group(1)] = (x + w // 2, y + h // 2)
        return found

    def wait_dialog(self, seen, what, step_s, also=None):
        """The box after the first `seen`, once it is drawn; or also()'s
        answer if that comes first."""

        def shown():
            dialogs = self.dialogs()
            if len(dialogs) > seen:
                return ("dialog", dialogs[seen])
            other = also() if also else None
            return ("other", other) if other else None

        kind, value = self.wait_for(what, step_s, shown)
        if kind == "dialog":
            title = value[0]
            self.wait_for('the buttons of "%s"' % title, step_s, lambda: self.dialog_buttons())
            wid = self.wait_for('the box "%s" on the display' % title, step_s, lambda: self.window_titled(title))
            self.xdotool("windowraise", wid)  # no window manager here to raise it
            time.sleep(SETTLE_S)
        return kind, value

    def press_dialog_button(self, title, text, step_s, closes_unanswered=False):
        """Presses a button of the latest box, until the program takes it:
        a box with a callback says so in the trace; one without
        (closes_unanswered) only goes away."""
        buttons = self.dialog_buttons()
        if text not in buttons:
            raise CaseFailure('the box "%s" has no button "%s" (it has %s)' % (title, text, sorted(buttons)))
        answered = 'dialog-answered title="%s"' % title
        before = self.count(answered)
        for attempt in range(1, CLICK_ATTEMPTS + 1):
            log('pressing "%s" on "%s"' % (text, title))
            self.click_screen(*buttons[text])
            try:
                self.wait_for('the box "%s" to take the click' % title, min(step_s, CLICK_ANSWER_S),
                              lambda: self.count(answered) > before
                              or (closes_unanswered and not self.window_titled(title)))
                return
            except CaseFailure:
                if self.proc.poll() is not None or attempt == CLICK_ATTEMPTS or not self.window_titled(title):
                    raise
                if self.count(answered) > before:
                    return
                log("no answer to the click; the box is still there, pressing again")

    # -- quitting -------------------------------------------------------

    def quit(self, step_s):
        """"Close" in the main window, as a user quits; the title bar's close
        once more if that went unseen. Clean means status 0 and the trace's
        orderly shutdown."""
        self.press_main_button(CLOSE, step_s)
        try:
            self.proc.wait(self.deadline.bound(step_s / 2))
        except subprocess.TimeoutExpired:
            wid = self.main_window()
            if wid is None:
                raise CaseFailure("the program neither quit on \"Close\" nor shows its window")
            log('the program still runs after "Close"; closing the window from its title bar')
            send_wm_delete(self.xvfb.display, int(wid))
            try:
                self.proc.wait(self.deadline.bound(step_s / 2))
            except subprocess.TimeoutExpired:
                raise CaseFailure("the program did not quit within %g s of \"Close\"" % step_s)
        if self.proc.returncode != 0:
            raise CaseFailure("the program quit with status %d" % self.proc.returncode)
        if self.last_trace() != "shutdown":
            raise CaseFailure("the program's trace does not end in its orderly shutdown: %s" % self.last_trace(3))

    recovering = False  # the check after a failure, which must succeed

    def stop(self):
        if self.proc.poll() is None:
            log("stopping the program (pid %d)" % self.proc.pid)
        stop_process(self.proc, STOP_TIMEOUT_S)
        self.output.close()
        if os.path.exists(self.probe.path):
            shutil.copyfile(self.probe.path, self.kept_trace)
        shutil.rmtree(self.home, ignore_errors=True)


# -- the case's steps, the same for the loopback build and the demo ---------


def wait_started(program, options):
    """The main window, and the program's word on its server."""
    server_line = "demo server=" if options.demo else "loopback server="

    def server_or_problem():
        for text in program.probe.texts():
            if text.startswith((server_line, "loopback-problem")):
                return text
        return None

    line = program.wait_for("the program's firmware server in the trace", options.window_timeout_s, server_or_problem)
    if line.startswith("loopback-problem"):
        raise CaseFailure("the program refused its server: %s" % line)
    if not options.demo and line != server_line + options.server_url:
        raise CaseFailure("the program took %r, not %s" % (line, options.server_url))
    program.wait_main_window(options.window_timeout_s)
    log("main window up: %s" % line)
    program.screenshot("gui-main-window.png")


def check_for_updates(program, options, update_may_start=False):
    """Presses "Check for updates..."; the title and words of the box that
    follows, or (None, the trace's line) when the check started the update
    without one and update_may_start allows it."""
    seen = len(program.dialogs())
    clicks = program.count("check-clicked")
    taken = lambda: program.count("check-clicked") > clicks  # noqa: E731
    program.press_main_button(CHECK, options.check_timeout_s)
    try:
        program.wait_for('the program to take the click on "%s"' % CHECK, CLICK_ANSWER_S, taken)
    except CaseFailure:
        if program.proc.poll() is not None:
            raise
        # As a user clicks again. Harmless if the first was only late: the
        # check's box is modal and swallows it.
        log('no answer to "%s"; pressing it again' % CHECK)
        program.press_main_button(CHECK, options.check_timeout_s)
        program.wait_for('the program to take the click on "%s"' % CHECK, options.check_timeout_s, taken)
    started = program.count("update-started")
    kind, value = program.wait_dialog(seen, "the check's answer", options.check_timeout_s,
                                      also=lambda: program.line_after("update-started", started))
    if kind == "other":
        if update_may_start:
            log("the check started the update at once: %s" % value)
            return None, value
        raise CaseFailure("the update started without an offer (a device without valid firmware): %s" % value)
    title, _, words = value
    log('the check says "%s"' % title)
    return title, words


def expect_offer(program, options):
    title, words = check_for_updates(program, options)
    if title != OFFER_TITLE:
        raise CaseFailure('the check said "%s", not "%s": %s' % (title, OFFER_TITLE, one_line(words)))
    m = OFFER_TEXT.match(words)
    if not m:
        raise CaseFailure("the offer's words are not as expected: %r" % one_line(words))
    device, current, latest = m.groups()
    for name, wanted, shown in (("--expect-current", options.expect_current, current),
                                ("--expect-latest", options.expect_latest, latest)):
        if wanted is not None and wanted != shown:
            raise CaseFailure("the offer is %s -> %s for the %s; %s %s" % (current, latest, device, name, wanted))
    log("offered: %s %s -> %s" % (device, current, latest))
    program.screenshot("gui-offer.png")
    return device, current, latest


def upgrade(program, options, device, latest):
    """Presses "Upgrade" on the offer; the update's outcome as await_result
    gives it."""
    seen = len(program.dialogs())
    started = program.count("update-started")
    began = time.monotonic()
    program.press_dialog_button(OFFER_TITLE, UPGRADE, options.check_timeout_s)
    line = program.wait_for("the update to start", options.check_timeout_s,
                            lambda: program.line_after("update-started", started))
    return await_result(program, options, device, latest, line, seen, began)


def await_result(program, options, device, latest, line, seen, began):
    """From the update's start (its trace line) to its result box, closed:
    the success box with its words (the seconds it took), or with
    --expect-failure the failure box with that error."""
    if line != 'update-started version="%s"' % latest:
        raise CaseFailure("the update started for another version: %s" % line)

    # The progress window for the record, while the job runs; a quick job
    # may end before it is drawn, and none is needed.
    finished = lambda: len(program.dialogs()) > seen  # noqa: E731
    progress = program.wait_for("the progress window or the result", options.update_timeout_s,
                                lambda: finished() or program.window_titled(PROGRESS_TITLE))
    if progress is not True:
        program.xdotool("windowraise", progress)
        time.sleep(0.3)  # its status line and bar painted
        if not finished():
            program.screenshot("gui-progress.png")

    if options.kill_x_when:
        return kill_x_while_writing(program, options, began)

    left_s = options.update_timeout_s - (time.monotonic() - began)
    _, (title, _, words) = program.wait_dialog(seen, '"%s"' % SUCCESS_TITLE, left_s)
    took = time.monotonic() - began
    if options.expect_failure is not None and not program.recovering:
        return expect_failure_box(program, options, device, latest, title, words, took)
    if title != SUCCESS_TITLE:
        raise CaseFailure('the update ended in "%s" after %.0f s: %s' % (title, took, one_line(words)))
    done = [t for t in program.probe.texts() if t.startswith("firmware-update-done")]
    if done[-1:] != ['firmware-update-done success=1 error=""']:
        raise CaseFailure("the job's trace does not say it succeeded: %s" % done)
    wanted = "Your %s has been successfully updated to FW %s." % (device, latest)
    if words != wanted:
        raise CaseFailure("the success box says %r, not %r" % (words, wanted))
    log("update successful in %.0f s" % took)
    shot = program.screenshot("gui-update-successful.png")
    if shot is None:
        raise CaseFailure("no screenshot of the success box could be taken")
    program.press_dialog_button(SUCCESS_TITLE, CLOSE, options.quit_timeout_s)
    return took


def expect_failure_box(program, options, device, latest, title, words, took):
    """The failure box with the expected error, on the screen, then closed."""
    wanted = ("The update of your %s to FW %s failed, please try again or contact support.\n\nError: %s"
              % (device, latest, options.expect_failure))
    if title != FAILURE_TITLE or words != wanted:
        raise CaseFailure('the update ended in "%s" after %.0f s, not the failure expected: %s'
                          % (title, took, one_line(words)))
    log("update failed as expected in %.0f s" % took)
    if program.screenshot("gui-update-failed.png") is None:
        raise CaseFailure("no screenshot of the failure box could be taken")
    mark(program, FAILURE_SHOWN)
    program.press_dialog_button(FAILURE_TITLE, CLOSE, options.quit_timeout_s)
    return took


def mark(program, name):
    """A file in the artifacts that tells the runner a moment has come."""
    open(os.path.join(program.artifacts, name), "w").close()


def wait_for_file(program, what, path, step_s):
    program.wait_for(what, step_s, lambda: os.path.exists(path), interval_s=0.2)


def kill_x_while_writing(program, options, began):
    """Ends the display once the device writes (the runner makes the file):
    the program must let its job end, successfully, before it goes."""
    wait_for_file(program, "the device to take page writes (%s)" % options.kill_x_when, options.kill_x_when,
                  options.update_timeout_s)
    log("killing the Xvfb (pid %d) while the device writes" % program.xvfb.proc.pid)
    os.kill(program.xvfb.proc.pid, signal.SIGKILL)
    program.xvfb.proc.wait()
    mark(program, DISPLAY_KILLED)
    left_s = max(1.0, program.deadline.bound(options.update_timeout_s - (time.monotonic() - began)))
    try:
        status = program.proc.wait(left_s)
    except subprocess.TimeoutExpired:
        raise CaseFailure("the program still runs %.0f s after its display went away" % left_s)
    took = time.monotonic() - began
    texts = program.probe.texts()
    lost = [t for t in texts if t.startswith("x-connection-lost")]
    if not lost or lost[0] != "x-connection-lost jobRunning=1":
        raise CaseFailure("the program did not see its display go during the job: %s" % lost)
    if not lost[-1].startswith("x-connection-lost job-ended success=1 "):
        raise CaseFailure("the job did not end in success when the display went: %s" % lost[-1])
    log("display lost; the job ended in success and the program ended (status %d) after %.0f s" % (status, took))
    return took


def check_and_update(program, options):
    """The check, and the update it offers (or starts at once, with
    --expect-immediate-update): the device's name, versions and the
    update's seconds."""
    if options.expect_immediate_update or program.recovering:
        seen = len(program.dialogs())
        began = time.monotonic()
        started = program.count("update-started")
        title, value = check_for_updates(program, options, update_may_start=True)
        if title is not None:
            raise CaseFailure('the check said "%s" instead of starting the update' % title)
        m = re.match(r'update-started version="(.*)"$', value)
        latest = m.group(1) if m else "?"
        if options.expect_latest is not None and latest != options.expect_latest:
            raise CaseFailure("the update installs %s; --expect-latest %s" % (latest, options.expect_latest))
        took = await_result(program, options, options.device_name, latest,
                            program.line_after("update-started", started), seen, began)
        return options.device_name, "none", latest, took
    device, current, latest = expect_offer(program, options)
    took = upgrade(program, options, device, latest)
    return device, current, latest, took


def expect_up_to_date(program, options, latest):
    title, words = check_for_updates(program, options)
    program.screenshot("gui-check-again.png")
    if title != UP_TO_DATE_TITLE or not words.endswith("Current firmware version: FW " + latest):
        raise CaseFailure('a second check said "%s", not "%s" at FW %s: %s'
                          % (title, UP_TO_DATE_TITLE, latest, one_line(words)))
    program.press_dialog_button(UP_TO_DATE_TITLE, CLOSE, options.check_timeout_s)


def expect_box(program, options):
    """The check answers with the box named by --expect-box; closed again."""
    title, words = check_for_updates(program, options)
    if title != options.expect_box or (options.expect_words is not None and words != options.expect_words):
        raise CaseFailure('the check said "%s", not "%s": %s' % (title, options.expect_box, one_line(words)))
    if program.screenshot("gui-check-box.png") is None:
        raise CaseFailure("no screenshot of the box could be taken")
    buttons = program.dialog_buttons()
    program.press_dialog_button(title, CLOSE, options.check_timeout_s, closes_unanswered=True)
    return "the check said \"%s\" (buttons %s)" % (title, sorted(buttons))


def run_case(program, options):
    wait_started(program, options)
    if options.expect_box:
        summary = expect_box(program, options)
        program.quit(options.quit_timeout_s)
        return summary + "; the program quit cleanly"
    device, current, latest, took = check_and_update(program, options)
    if options.kill_x_when:
        return "%s updated to FW %s in %.0f s although the display went away" % (device, latest, took)
    summary = "%s updated from FW %s to FW %s in %.0f s" % (device, current, latest, took)
    if options.expect_failure is not None:
        summary = "%s: the update failed as expected after %.0f s" % (device, took)
        if options.recover_when:
            wait_for_file(program, "the device back (%s)" % options.recover_when, options.recover_when,
                          options.check_timeout_s)
            program.recovering = True
            device, _, latest, took = check_and_update(program, options)
            summary += "; a new check recovered it to FW %s in %.0f s" % (latest, took)
    if options.check_again:
        expect_up_to_date(program, options, latest)
    program.quit(options.quit_timeout_s)
    return summary + "; the program quit cleanly"


# -- the command line ---------------------------------------------------------


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="Drive the window program through check, upgrade and success on a private Xvfb.")
    parser.add_argument("--program", required=True, help="the window program's loopback test build (or the demo)")
    parser.add_argument("--server-url", help="http://127.0.0.1:PORT/, given to the program in " + SERVER_URL_VARIABLE)
    parser.add_argument("--artifacts", required=True, help="folder for the trace, the output and the screenshots")
    parser.add_argument("--timeout-s", type=float, default=300, help="the whole case (default %(default)s)")
    parser.add_argument("--window-timeout-s", type=float, default=120,
                        help="the program's start to its main window (default %(default)s)")
    parser.add_argument("--check-timeout-s", type=float, default=120,
                        help="a check to its answer, and a box to a click (default %(default)s)")
    parser.add_argument("--update-timeout-s", type=float, default=280,
                        help="\"Upgrade\" to the result (default %(default)s; the whole case's bound applies too)")
    parser.add_argument("--quit-timeout-s", type=float, default=60,
                        help="\"Close\" to the program's exit (default %(default)s)")
    parser.add_argument("--expect-current", help="the version the offer must name as the device's")
    parser.add_argument("--expect-latest", help="the version the offer must name as the new one")
    parser.add_argument("--check-again", action="store_true",
                        help="after the update, check once more and expect \"Up to date\"")
    parser.add_argument("--expect-box", metavar="TITLE",
                        help="the check answers with this box, which is closed; nothing is updated")
    parser.add_argument("--expect-words", help="with --expect-box: the box's words, exactly")
    parser.add_argument("--expect-immediate-update", action="store_true",
                        help="the check starts the update at once, without an offer")
    parser.add_argument("--device-name", default="Tempivox",
                        help="the device's name in the result box when no offer named it (default %(default)s)")
    parser.add_argument("--expect-failure", metavar="ERROR",
                        help="the update ends in \"%s\" with this error" % FAILURE_TITLE)
    parser.add_argument("--recover-when", metavar="FILE",
                        help="with --expect-failure: once FILE exists, check again; the update must succeed")
    parser.add_argument("--kill-x-when", metavar="FILE",
                        help="kill the Xvfb once FILE exists; the job must still end in success")
    parser.add_argument("--run-as", metavar="UID:GID:GROUPS",
                        help="run the program as this user, GROUPS a comma-separated list of group ids")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment for the program only (repeatable)")
    parser.add_argument("--demo", action="store_true",
                        help="PATH is the demo program, with its own device and server: no --server-url")
    options = parser.parse_args(argv)
    if options.demo == (options.server_url is not None):
        parser.error("give --server-url, or --demo for the demo program")
    if not options.demo and not re.fullmatch(r"http://127\.0\.0\.1:\d{1,5}/", options.server_url):
        parser.error("--server-url must be http://127.0.0.1:PORT/")
    if not all("=" in item and not item.startswith("=") for item in options.env):
        parser.error("--env takes NAME=VALUE")
    if options.recover_when and options.expect_failure is None:
        parser.error("--recover-when goes with --expect-failure")
    if options.run_as is not None:
        m = re.fullmatch(r"(\d+):(\d+):(\d+(?:,\d+)*)", options.run_as)
        if not m:
            parser.error("--run-as takes UID:GID:GROUPS")
        options.run_as = (int(m.group(1)), int(m.group(2)), [int(g) for g in m.group(3).split(",")])
    if not (os.path.isfile(options.program) and os.access(options.program, os.X_OK)):
        parser.error("%s is not an executable program" % options.program)
    return options


def missing_tools():
    needed = ["Xvfb", "xdotool", "xwininfo"]
    missing = [tool for tool in needed if shutil.which(tool) is None]
    if shutil.which("import") is None and shutil.which("xwd") is None:
        missing.append("import (imagemagick) or xwd")
    return missing


def main(argv):
    options = parse_arguments(argv)
    missing = missing_tools()
    if missing:
        print("gui_update_case: missing %s" % ", ".join(missing), file=sys.stderr)
        return 2
    artifacts = os.path.abspath(options.artifacts)
    os.makedirs(artifacts, exist_ok=True)
    env = dict(item.split("=", 1) for item in options.env)
    if not options.demo:
        env[SERVER_URL_VARIABLE] = options.server_url

    # A runner that gives up on the case sends SIGTERM: stop what was started.
    def terminated(signum, _frame):
        raise CaseFailure("stopped by signal %d" % signum)

    signal.signal(signal.SIGTERM, terminated)
    signal.signal(signal.SIGINT, terminated)

    deadline = Deadline(options.timeout_s)
    try:
        xvfb = Xvfb()
    except (OSError, RuntimeError, ImportError) as problem:
        print("gui_update_case: could not start Xvfb: %s" % problem, file=sys.stderr)
        return 2
    program = None
    try:
        log("display %s (Xvfb pid %d)" % (xvfb.display, xvfb.proc.pid))
        program = WindowProgram(xvfb, os.path.abspath(options.program), artifacts, env, deadline, options.run_as)
        summary = run_case(program, options)
        summary += " (%.0f s in all)" % (deadline.total - deadline.remaining())
        log(summary)
        print("gui_update_case: OK: %s" % summary, flush=True)
        return 0
    except CaseFailure as failure:
        shot = program.screenshot("gui-failure.png") if program is not None else None
        print("gui_update_case: FAILED: %s" % failure, file=sys.stderr)
        if program is not None:
            print("  last trace lines: %s" % program.last_trace(4), file=sys.stderr)
        if shot:
            print("  screenshot: %s" % shot, file=sys.stderr)
        print("  artifacts: %s" % artifacts, file=sys.stderr, flush=True)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        if program is not None:
            program.stop()
        xvfb.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
