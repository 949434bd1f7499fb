#!/usr/bin/python3
"""One group of the real-stack cases, as the guest ran them.

    guest_results.py RESULTS_DIR GROUP

Reads RESULTS_DIR/groups/GROUP.xml (the gtest XML of the group's own run in
the guest) and passes when the group ran at least one case and every case
was run and passed. A case that was not run (disabled, skipped, or cut off
with its group) counts as failed. A group whose run crashed or hit its time
limit fails with its exit status. A failure prints the cases' messages, the
tails of the group's log, the guest's console and QEMU's output, and where
everything is kept.
"""
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

TAIL_LINES = 30
TIMED_OUT = (124, 137)


def tail(path, lines=TAIL_LINES):
    try:
        text = path.read_text(errors="replace").splitlines()
    except OSError:
        return
    if text:
        print(f"---- the last lines of {path}")
        print("\n".join(text[-lines:]))


def group_status(results, group):
    try:
        return int((results / "groups" / f"{group}.status").read_text().strip())
    except (OSError, ValueError):
        return None


def case_verdict(case):
    """None when the case ran and passed, else why not."""
    if case.get("status", "run") != "run":
        return f"not run ({case.get('status')})"
    if case.get("result", "completed") != "completed" or case.find("skipped") is not None:
        return f"not run to its end ({case.get('result', 'skipped')})"
    problems = case.findall("failure") + case.findall("error")
    if problems:
        return "\n".join((p.get("message") or p.text or "").strip() for p in problems)
    return None


def main():
    results, group = Path(sys.argv[1]), sys.argv[2]
    kernel_file = results / "guest-kernel.txt"
    kernel = kernel_file.read_text().strip() if kernel_file.exists() else "unknown"
    print(f"Guest kernel: {kernel}")
    group_log = results / "groups" / f"{group}.log"

    def failed_with_logs():
        tail(group_log)
        tail(results / "console.txt")
        tail(results / "qemu.log")
        logs = [group_log] + [results / n for n in ("console.txt", "dmesg.txt", "qemu.log", "artifacts")]
        print("Logs: " + ", ".join(str(p) for p in logs))
        return 1

    status = group_status(results, group)
    try:
        root = ElementTree.parse(results / "groups" / f"{group}.xml").getroot()
    except (OSError, ElementTree.ParseError) as error:
        if status in TIMED_OUT:
            print(f"{group} hit its time limit in the guest and was stopped: no results ({error}).")
        elif status is not None:
            print(f"{group} ended with status {status} in the guest before writing its results ({error}).")
        else:
            print(f"The guest did not run {group} ({error}).")
        return failed_with_logs()

    cases = [c for s in root.iter("testsuite") if s.get("name") == group for c in s.iter("testcase")]
    if not cases:
        print(f"The guest ran no case of {group}.")
        return failed_with_logs()

    failed = 0
    for case in cases:
        name = f"{group}.{case.get('name')}"
        why = case_verdict(case)
        if why is None:
            print(f"passed  {name} ({case.get('time')} s)")
        else:
            failed += 1
            print(f"FAILED  {name} ({case.get('time')} s)")
            print("    " + why.replace("\n", "\n    "))

    # A run that crashed after writing (a destructor's abort, say) is not a pass.
    if status not in (None, 0) and not failed:
        print(f"{group} ended with status {status} in the guest although its cases passed.")
        failed += 1

    return failed_with_logs() if failed else 0


if __name__ == "__main__":
    sys.exit(main())
