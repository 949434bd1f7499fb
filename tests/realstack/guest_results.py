#!/usr/bin/python3
"""One group of the real-stack cases, as the guest ran them.

    guest_results.py RESULTS_DIR GROUP

Reads RESULTS_DIR/results.xml (gtest XML written in the guest) and passes when
the group ran at least one case and every case passed. A failure prints the
cases' messages and where the guest's console, kernel log and the cases' log
are kept.
"""
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path


def main():
    results, group = Path(sys.argv[1]), sys.argv[2]
    logs = [results / name for name in ("cases.log", "console.txt", "dmesg.txt", "artifacts")]
    where = "Logs: " + ", ".join(str(p) for p in logs)

    try:
        root = ElementTree.parse(results / "results.xml").getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"No results from the guest ({error}). {where}")
        return 1

    cases = [c for s in root.iter("testsuite") if s.get("name") == group for c in s.iter("testcase")]
    if not cases:
        print(f"The guest ran no case of {group}. {where}")
        return 1

    failed = 0
    for case in cases:
        name = f"{group}.{case.get('name')}"
        problems = case.findall("failure")
        if case.get("result") == "skipped" or case.find("skipped") is not None:
            print(f"SKIPPED {name}")
            failed += 1
        elif problems:
            failed += 1
            print(f"FAILED  {name} ({case.get('time')} s)")
            for problem in problems:
                print("    " + (problem.get("message") or problem.text or "").replace("\n", "\n    "))
        else:
            print(f"passed  {name} ({case.get('time')} s)")

    if failed:
        print(where)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
