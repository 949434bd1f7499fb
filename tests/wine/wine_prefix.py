#!/usr/bin/env python3
"""The Wine prefix the Wine tests share, one per build folder.

    wine_prefix.py PREFIX

Makes the prefix when it does not exist yet (cold: the slow part of a Wine
test) and waits for the prefix's wineserver and services to end, so that
each test starts its own Wine session with its own display; a prefix that
exists is kept (warm), and Wine updates it itself after a Wine upgrade. The tests that
use it hold the ctest resource lock wine_prefix: one Wine session at a time,
because Wine's desktop process (explorer.exe) takes the display of the
program that started it, and every later program of the session loads that
desktop's graphics driver.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

PREFIX_TIMEOUT_S = 300


def wine_env(prefix, **extra):
    """The environment for Wine programs in the shared prefix, without a
    display unless extra names one."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(
        WINEPREFIX=prefix,
        # No Mono or Gecko installer dialogs in a fresh prefix.
        WINEDLLOVERRIDES="mscoree,mshtml=",
        WINEDEBUG="-all")
    env.update(extra)
    return env


def end_session(env):
    """Ends the prefix's Wine session (wineserver and the services it
    started): only this prefix's server is asked."""
    subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(["wineserver", "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def windows_path(path):
    """The Windows name of a host path: Wine maps drive Z: to /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_in_work_folder(log, name, test, failures):
    """Runs test(work) in a fresh temporary folder, removed afterwards, and
    answers the script's exit status: 1 when test raised one of failures
    (logged), else 0."""
    work = tempfile.mkdtemp(prefix=f"larkspur-wine-{name}-")
    try:
        test(work)
    except failures as failure:
        log(f"FAILED: {failure!r}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    log("passed")
    return 0


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    prefix = os.path.abspath(sys.argv[1])
    env = wine_env(prefix)
    start = time.monotonic()
    if os.path.isfile(os.path.join(prefix, "system.reg")):
        # Wine itself brings a prefix up to date when Wine changed.
        end_session(env)
        print(f"[wine-prefix] kept {prefix}", flush=True)
        return 0
    subprocess.run(["wine", "wineboot", "--init"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=PREFIX_TIMEOUT_S)
    subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=PREFIX_TIMEOUT_S)
    print(f"[wine-prefix] made {prefix} in {time.monotonic() - start:.1f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
