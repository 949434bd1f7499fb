"""A private X display and the real program on it, for GUI tests.

Xvfb picks its own free display (-displayfd); everything started here is
stopped by its process id.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time


def send_wm_delete(display_name, wid):
    """What a window manager sends when the user presses the title bar's close."""
    from Xlib import X, display as xdisplay, protocol  # only the tests that close windows need it

    d = xdisplay.Display(display_name)
    window = d.create_resource_object("window", int(wid, 0) if isinstance(wid, str) else wid)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    d.flush()
    d.close()


class Xvfb:
    def __init__(self, size="1024x768x24"):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number.decode().strip()
        try:
            self._intern_desktop_atoms()
        except BaseException:
            self.stop()  # no caller holds this object yet to stop it
            raise

    def _intern_desktop_atoms(self):
        """A desktop with a window manager always has these atoms; JUCE only
        looks them up (it does not create them) and without them ignores the
        close request a window manager sends. -noreset keeps them alive."""
        from Xlib import display as xdisplay
        d = xdisplay.Display(self.display)
        for name in ("WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "WM_STATE"):
            d.intern_atom(name)
        d.sync()
        d.close()

    def env(self, **extra):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.update(extra)
        return env

    def stop(self):
        stop_process(self.proc)


def stop_process(proc, timeout=5):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class ProbeLog:
    """The trace the program writes when LARKSPUR_UI_PROBE names a file."""

    def __init__(self, path):
        self.path = path

    def events(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        result = []
        for line in lines:
            stamp, _, text = line.partition(" ")
            result.append((int(stamp), text))
        return result

    def texts(self):
        return [text for _, text in self.events()]

    def wait_for(self, prefix, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for stamp, text in self.events():
                if text.startswith(prefix):
                    return stamp, text
            time.sleep(0.02)
        raise AssertionError("no %r in trace within %ss: %r" % (prefix, timeout, self.texts()))

    def buttons(self):
        found = {}
        for text in self.texts():
            m = re.match(r'button text="(.*)" bounds=(\d+),(\d+),(\d+),(\d+) visible=(\d)', text)
            if m:
                found[m.group(1)] = tuple(int(v) for v in m.group(2, 3, 4, 5))
        return found


class App:
    """One run of the program under test, with its own HOME (the single-instance
    lock lives there) and its own trace file."""

    def __init__(self, xvfb, exe, args=(), home=None):
        self.dir = tempfile.mkdtemp(prefix="larkspur-gui-")
        self.home = home or self.dir
        self.probe = ProbeLog(os.path.join(self.dir, "probe.log"))
        self.xvfb = xvfb
        self.proc = subprocess.Popen(
            [exe, *args],
            env=xvfb.env(HOME=self.home, LARKSPUR_UI_PROBE=self.probe.path),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout)

    def window_id(self, timeout=15):
        """The program's main window, once it is built: JUCE recreates the X
        window while the window is set up, so look only after the trace says
        the window is complete, and only at a window that stays."""
        self.probe.wait_for("button ", timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid), check=False)
            for wid in out.split():
                info = subprocess.run(["xwininfo", "-id", wid], env=self.xvfb.env(), capture_output=True, text=True)
                if info.returncode == 0 and "IsViewable" in info.stdout:
                    return wid
            time.sleep(0.05)
        raise AssertionError("no window for pid %d" % self.proc.pid)

    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool", *args], env=self.xvfb.env(), capture_output=True, text=True)
        if check and result.returncode != 0:
            raise AssertionError("xdotool %s failed: %s" % (args, result.stderr))
        return result.stdout

    def geometry(self, wid):
        out = subprocess.run(["xwininfo", "-id", wid], env=self.xvfb.env(), capture_output=True,
                             text=True, check=True).stdout
        value = lambda key: int(re.search(key + r":\s+(-?\d+)", out).group(1))
        return {"x": value("Absolute upper-left X"), "y": value("Absolute upper-left Y"),
                "width": value("Width"), "height": value("Height")}

    def title(self, wid):
        return self.xdotool("getwindowname", wid).strip()

    def click(self, wid, x, y):
        self.xdotool("mousemove", "--window", wid, str(x), str(y))
        time.sleep(0.1)
        self.xdotool("click", "1")

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.xvfb.display, "-window", "root", path],
                       check=True, env=self.xvfb.env())

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)
