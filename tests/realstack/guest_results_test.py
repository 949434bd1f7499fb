#!/usr/bin/python3
"""What guest_results.py makes of a group's run in the guest: only cases that
were run and passed pass; a case not run, a run cut off or crashed, or a
group with no case fails, and a failure shows the logs' tails."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).with_name("guest_results.py")


def case(name, status="run", result="completed", inner=""):
    return f'<testcase name="{name}" status="{status}" result="{result}" time="1.5" classname="G">{inner}</testcase>'


def suite(*cases, name="G"):
    return f'<testsuites><testsuite name="{name}">{"".join(cases)}</testsuite></testsuites>'


PASSED = case("Passes")
FAILED = case("Fails", inner='<failure message="the endpoint never halted"/>')
DISABLED = case("DISABLED_Off", status="notrun", result="suppressed")
SKIPPED = case("Skips", result="skipped", inner='<skipped message="why"/>')


class GuestResultsTest(unittest.TestCase):
    def judge(self, xml, status=0, logs=None):
        with tempfile.TemporaryDirectory() as folder:
            results = Path(folder)
            (results / "groups").mkdir()
            (results / "guest-kernel.txt").write_text("6.1.0-99-amd64\n")
            if xml is not None:
                (results / "groups" / "G.xml").write_text(xml)
            if status is not None:
                (results / "groups" / "G.status").write_text(f"{status}\n")
            for name, text in (logs or {}).items():
                (results / name).write_text(text)
            run = subprocess.run([sys.executable, str(SCRIPT), str(results), "G"], capture_output=True, text=True)
            return run.returncode, run.stdout

    def test_verdicts(self):
        table = [
            ("every case passed", suite(PASSED), 0, 0),
            ("a failed case", suite(PASSED, FAILED), 1, 1),
            ("a disabled case", suite(PASSED, DISABLED), 0, 1),
            ("a skipped case", suite(PASSED, SKIPPED), 0, 1),
            ("no case of the group", suite(PASSED, name="Other"), 0, 1),
            ("no results: the group hit its limit", None, 124, 1),
            ("no results: the group crashed", None, 134, 1),
            ("never run", None, None, 1),
            ("passed cases, then a crash", suite(PASSED), 134, 1),
        ]
        for name, xml, status, expected in table:
            with self.subTest(name):
                code, out = self.judge(xml, status)
                self.assertEqual(code, expected, out)
                self.assertIn("Guest kernel: 6.1.0-99-amd64", out)

    def test_a_failure_names_the_case_and_shows_the_logs_tails(self):
        logs = {"console.txt": "STAGE2 ready\n", "qemu.log": "qemu: warning\n"}
        code, out = self.judge(suite(FAILED), 1, logs)
        self.assertEqual(code, 1)
        self.assertIn("FAILED  G.Fails", out)
        self.assertIn("the endpoint never halted", out)
        self.assertIn("STAGE2 ready", out)
        self.assertIn("qemu: warning", out)

    def test_a_time_out_says_so(self):
        code, out = self.judge(None, 124)
        self.assertEqual(code, 1)
        self.assertIn("hit its time limit", out)


if __name__ == "__main__":
    unittest.main()
