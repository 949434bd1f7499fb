"""The real-stack guest's window case (tests/realstack/gui_update_case.py)
run on this machine: through a whole update with the demo, which has its
device and server built in, and to the failures it must report, with the
window program's loopback test build that finds no device here. Each run
must leave neither its Xvfb nor the program behind."""

import os
import re
import signal
import struct
import subprocess
import time
import unittest

DEMO = os.environ["LARKSPUR_DEMO_EXE"]
LOOPBACK = os.environ["LARKSPUR_LOOPBACK_WINDOW_EXE"]
ARTIFACTS = os.path.join(os.environ["LARKSPUR_ARTIFACTS"], "update-case-driver")
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "realstack", "gui_update_case.py")
RUN_TIMEOUT_S = 180


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is not a PNG" % path)
    return struct.unpack(">II", header[16:24])


def started_pids(output):
    """The Xvfb and the program the script said it started."""
    pids = [int(m) for m in re.findall(r"\(Xvfb pid (\d+)\)", output)]
    pids += [int(m) for m in re.findall(r" \(pid (\d+)\) on display", output)]
    return pids


class UpdateCaseDriverTest(unittest.TestCase):
    def artifacts(self, name):
        path = os.path.join(ARTIFACTS, name)
        if os.path.isdir(path):
            for entry in os.listdir(path):
                os.remove(os.path.join(path, entry))
        return path

    def run_case(self, *args, started=2):
        """The script's run; `started` processes (Xvfb and the program, or
        none) must have been started and be gone again."""
        result = subprocess.run(["/usr/bin/python3", SCRIPT, *args], capture_output=True, text=True,
                                timeout=RUN_TIMEOUT_S)
        self.assertNoneLeft(result.stdout, started)
        return result

    def assertNoneLeft(self, output, expected):
        pids = started_pids(output)
        self.assertEqual(len(pids), expected, output)
        for pid in pids:
            self.assertFalse(os.path.exists("/proc/%d" % pid), "pid %d is still there" % pid)

    def trace(self, folder):
        with open(os.path.join(folder, "gui-trace.txt"), encoding="utf-8") as f:
            return [line.split(" ", 1)[1] for line in f.read().splitlines()]

    def test_demo_update_succeeds_and_the_program_quits_cleanly(self):
        folder = self.artifacts("demo")
        result = self.run_case("--demo", "--program", DEMO, "--artifacts", folder,
                               "--expect-current", "1.4", "--expect-latest", "1.5", "--check-again")
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        self.assertIn("OK: Tempivox updated from FW 1.4 to FW 1.5", result.stdout)
        self.assertEqual(png_size(os.path.join(folder, "gui-update-successful.png")), (1024, 768))
        self.assertFalse(os.path.exists(os.path.join(folder, "gui-failure.png")))

        # What the program itself did, not what the script says it did.
        trace = self.trace(folder)
        self.assertIn('dialog-answered title="New firmware available" button=0', trace)
        self.assertIn('update-started version="1.5"', trace)
        self.assertIn('firmware-update-done success=1 error=""', trace)
        self.assertIn('dialog-answered title="Firmware update successful" button=0', trace)
        self.assertIn('dialog title="Up to date"', " ".join(trace))
        self.assertEqual(trace[-3:], ["quit-requested jobRunning=0", "window-destroyed", "shutdown"])

    def test_an_offer_of_another_version_fails_before_upgrading(self):
        folder = self.artifacts("demo-other-version")
        result = self.run_case("--demo", "--program", DEMO, "--artifacts", folder, "--expect-latest", "1.6")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("FAILED: the offer is 1.4 -> 1.5 for the Tempivox; --expect-latest 1.6", result.stderr)
        self.assertEqual(png_size(os.path.join(folder, "gui-failure.png")), (1024, 768))
        self.assertFalse(any(t.startswith("update-started") for t in self.trace(folder)), "nothing was upgraded")

    def test_loopback_build_without_a_device_fails_with_the_check_s_answer(self):
        folder = self.artifacts("loopback-no-device")
        result = self.run_case("--program", LOOPBACK, "--server-url", "http://127.0.0.1:9/", "--artifacts", folder,
                               "--timeout-s", "120")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertRegex(result.stderr, r'FAILED: the check said "No device connected", not "New firmware available": '
                                        r'No Larkspur device detected over USB\. .*\n')
        self.assertIn("loopback server=http://127.0.0.1:9/", self.trace(folder))
        self.assertEqual(png_size(os.path.join(folder, "gui-failure.png")), (1024, 768))

    def test_the_display_killed_while_writing_lets_the_demo_s_update_finish(self):
        # The runner's signal to kill the display: here, the program's own
        # note that its job writes (in the guest, the device's page writes).
        folder = self.artifacts("demo-x-killed")
        signal_file = os.path.join(folder, "writing")
        proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, "--demo", "--program", DEMO, "--artifacts", folder,
                                 "--kill-x-when", signal_file],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The trace as the program writes it, until the script keeps it.
            output = ""
            trace = None
            for line in proc.stdout:
                output += line
                m = re.match(r"\[gui-case\] trace (.*)$", line.rstrip("\n"))
                if m:
                    trace = m.group(1)
                    break
            self.assertIsNotNone(trace, output)
            deadline = time.monotonic() + RUN_TIMEOUT_S
            while proc.poll() is None and time.monotonic() < deadline and not os.path.exists(signal_file):
                if os.path.exists(trace) and " job-writing" in open(trace, encoding="utf-8").read():
                    open(signal_file, "w").close()
                time.sleep(0.05)
            out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
            out = output + out
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, err + out)
        self.assertIn("OK: Tempivox updated to FW 1.5", out)
        self.assertIn("although the display went away", out)
        self.assertNoneLeft(out, 2)
        self.assertTrue(os.path.exists(os.path.join(folder, "display-killed")))
        texts = self.trace(folder)
        self.assertLess(texts.index("job-writing"), texts.index("x-connection-lost jobRunning=1"))
        self.assertTrue(texts[-1].startswith("x-connection-lost job-ended success=1 "), texts[-4:])

    def test_an_expected_box_is_checked_closed_and_the_program_quits(self):
        folder = self.artifacts("loopback-expected-box")
        words = ("No Larkspur device detected over USB. Please make sure your device is connected.\n\n"
                 "See the Quillo manual for more troubleshooting information.")
        result = self.run_case("--program", LOOPBACK, "--server-url", "http://127.0.0.1:9/", "--artifacts", folder,
                               "--timeout-s", "120", "--expect-box", "No device connected", "--expect-words", words)
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        self.assertIn('OK: the check said "No device connected"', result.stdout)
        self.assertEqual(png_size(os.path.join(folder, "gui-check-box.png")), (1024, 768))
        self.assertEqual(self.trace(folder)[-3:], ["quit-requested jobRunning=0", "window-destroyed", "shutdown"])

    def test_a_runner_s_sigterm_stops_the_program_and_xvfb(self):
        folder = self.artifacts("demo-terminated")
        proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, "--demo", "--program", DEMO, "--artifacts", folder],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            output = ""
            for line in proc.stdout:
                output += line
                if "main window up" in line:
                    break
            proc.send_signal(signal.SIGTERM)
            rest, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 1, output + rest)
        self.assertIn("FAILED: stopped by signal %d" % signal.SIGTERM, err)
        self.assertNoneLeft(output + rest, 2)

    def test_arguments_are_checked_before_anything_starts(self):
        folder = self.artifacts("arguments")
        for args in (["--program", LOOPBACK, "--artifacts", folder],
                     ["--program", LOOPBACK, "--server-url", "https://firmware.larkspur.example/", "--artifacts", folder],
                     ["--program", LOOPBACK, "--server-url", "http://127.0.0.1:9", "--artifacts", folder],
                     ["--demo", "--program", DEMO, "--server-url", "http://127.0.0.1:9/", "--artifacts", folder],
                     ["--program", folder, "--server-url", "http://127.0.0.1:9/", "--artifacts", folder],
                     ["--program", LOOPBACK, "--server-url", "http://127.0.0.1:9/", "--artifacts", folder,
                      "--env", "NOVALUE"],
                     ["--program", LOOPBACK, "--server-url", "http://127.0.0.1:9/", "--artifacts", folder,
                      "--recover-when", folder],
                     ["--program", LOOPBACK, "--server-url", "http://127.0.0.1:9/", "--artifacts", folder,
                      "--run-as", "nobody"]):
            with self.subTest(args=args):
                started = time.monotonic()
                result = self.run_case(*args, started=0)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertLess(time.monotonic() - started, 10)
                self.assertFalse(os.path.exists(os.path.join(folder, "gui-trace.txt")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
