#!/usr/bin/env python3
"""The Windows installer under Wine, inside its own Xvfb.

In a fresh Wine prefix, for an installation for all users, one for the
current user only and one for all users into a folder given with /D=: a
silent install puts the programs, the uninstaller,
the Start menu entry and the Add/Remove Programs entry in the places of that
mode (and none in the other's); the program started through the Start menu
entry shows its window and ends on "Close" (checked once); the silent
uninstall the registry names removes every file, the folder, the entry and
the registry key.

    installer_test.py INSTALLER ARTIFACT_DIR CLI_FILE

CLI_FILE is the command-line program's file name, or "-" when the build has
none. Uses the smoke test's helpers (tests/gui and tests/wine on PYTHONPATH).
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from wine_smoke_test import (BUTTONS, EXIT_TIMEOUT_S, PREFIX_TIMEOUT_S, TITLE, WINDOW_TIMEOUT_S, Screen,
                             SmokeFailure, centre, check_window_content, wait_for)
from wine_prefix import run_in_work_folder
from x11session import ProbeLog, Xvfb, stop_process

APP_FILE = TITLE + ".exe"
UNINSTALLER = "Uninstall.exe"
SHORTCUT = TITLE + ".lnk"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\LarkspurFirmwareUpdate"
INSTALL_TIMEOUT_S = 180

ALL_USERS_MENU = r"{PROGRAMDATA}\Microsoft\Windows\Start Menu\Programs"
# mode name, installer arguments, registry hive, the programs' folder, the
# Start menu's Programs folder (from the prefix's environment).
MODES = [
    ("all users", [], "HKLM", r"{PROGRAMFILES}\Larkspur Firmware Update", ALL_USERS_MENU),
    ("current user", ["/CurrentUser"], "HKCU", r"{LOCALAPPDATA}\Programs\Larkspur Firmware Update",
     r"{APPDATA}\Microsoft\Windows\Start Menu\Programs"),
    # /D= must come last and take no quotes, so a folder without spaces.
    ("all users, own folder", ["/AllUsers", r"/D=C:\Tools\LarkspurUpdater"], "HKLM", r"C:\Tools\LarkspurUpdater",
     ALL_USERS_MENU),
]


def log(message):
    print(f"[wine-installer] {message}", flush=True)


class Wine:
    def __init__(self, env):
        self.env = env

    def run(self, *args, timeout=INSTALL_TIMEOUT_S, check=True):
        # Output through files, not pipes: the services a wine call starts
        # live on with the server and would hold a pipe open.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            result = subprocess.run(["wine", *args], env=self.env, check=check, stdout=out, stderr=err,
                                    timeout=timeout)
            out.seek(0)
            err.seek(0)
            result.stdout = out.read().decode(errors="replace")
            result.stderr = err.read().decode(errors="replace")
        return result

    def environment(self):
        """The prefix's environment as Windows programs see it."""
        out = self.run("cmd", "/c", "set").stdout
        return {name.upper(): value.strip() for name, _, value in
                (line.partition("=") for line in out.splitlines()) if name}

    def unix_path(self, windows_path):
        out = subprocess.run(["winepath", "-u", windows_path], env=self.env, check=True, capture_output=True,
                             text=True).stdout.strip()
        return os.path.realpath(out)

    def reg_values(self, hive, key):
        """The key's values as a dict, or None when the key does not exist."""
        result = self.run("reg", "query", f"{hive}\\{key}", check=False)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            if line.startswith("    "):
                parts = line.strip().split(None, 2)
                if len(parts) >= 2:
                    values[parts[0]] = parts[2] if len(parts) == 3 else ""
        return values


def installed_files(cli_file):
    return [APP_FILE, UNINSTALLER] + ([cli_file] if cli_file else [])


def prefix_processes(prefix):
    """The command lines of the processes running in this Wine prefix."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if b"WINEPREFIX=" + prefix.encode() + b"\0" not in f.read():
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found.append(f.read().replace(b"\0", b" ").decode(errors="replace").strip())
        except OSError:
            continue  # ended meanwhile, or not ours to read
    return found


def larkspur_paths(drive_c):
    found = []
    for folder, dirs, files in os.walk(drive_c):
        for name in dirs + files:
            if "larkspur" in name.lower():
                found.append(os.path.join(folder, name))
    return found


def start_from_shortcut(wine, screen, shortcut, probe, artifacts):
    """Starts the program as the Start menu does, sees its window and closes it."""
    start = time.monotonic()
    with open(os.path.join(artifacts, "wine-installer-app.log"), "w") as app_log:
        app = subprocess.Popen(["wine", "start", "/wait", shortcut], env=wine.env, stdout=app_log,
                               stderr=subprocess.STDOUT)
    try:
        window = wait_for(f'a window titled "{TITLE}"', WINDOW_TIMEOUT_S, lambda: screen.find_window(TITLE))
        wait_for("the trace's button lines", WINDOW_TIMEOUT_S, lambda: len(probe.buttons()) >= len(BUTTONS))
        check_window_content(probe)
        log(f"installed program's window {window} up {time.monotonic() - start:.1f} s after start")
        time.sleep(1.0)  # let Wine draw it
        screen.run("import", "-window", "root", os.path.join(artifacts, "wine-installer-installed-app.png"))
        screen.click(window, *centre(BUTTONS["Close"]))
        try:
            status = app.wait(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise SmokeFailure(f'the installed program did not end within {EXIT_TIMEOUT_S} s of "Close"')
        if status != 0:
            raise SmokeFailure(f'the installed program ended with status {status} after "Close"')
        # Wine reports the exit before the process is gone, and until it is,
        # its .exe is in use and cannot be deleted (as on Windows).
        wait_for("the program's process to end", EXIT_TIMEOUT_S,
                 lambda: not [p for p in prefix_processes(wine.env["WINEPREFIX"]) if APP_FILE in p])
        log('"Close" ended the installed program with status 0')
    finally:
        stop_process(app)


def install_and_uninstall(wine, screen, installer, cli_file, mode, probe, artifacts, start_program):
    name, args, hive, programs_folder, start_menu_folder = mode
    other_hive = "HKCU" if hive == "HKLM" else "HKLM"
    folders = wine.environment()
    install_dir_win = programs_folder.format(**folders)
    install_dir = wine.unix_path(install_dir_win)
    shortcut_win = start_menu_folder.format(**folders) + "\\" + SHORTCUT
    shortcut = wine.unix_path(shortcut_win)
    drive_c = wine.unix_path("C:\\")

    start = time.monotonic()
    result = wine.run(installer, "/S", *args, check=False)
    if result.returncode != 0:
        raise SmokeFailure(f"{name}: the silent install ended with status {result.returncode}: {result.stderr[-2000:]}")
    log(f"{name}: silent install done in {time.monotonic() - start:.1f} s")

    expected = sorted(installed_files(cli_file))
    present = sorted(os.listdir(install_dir)) if os.path.isdir(install_dir) else None
    if present != expected:
        raise SmokeFailure(f"{name}: {install_dir} holds {present}, expected {expected}")
    if not os.path.isfile(shortcut):
        raise SmokeFailure(f"{name}: no Start menu entry at {shortcut}")

    values = wine.reg_values(hive, UNINSTALL_KEY)
    if values is None:
        raise SmokeFailure(f"{name}: no uninstall entry under {hive}\\{UNINSTALL_KEY}")
    for key, want in (("DisplayName", TITLE), ("InstallLocation", install_dir_win)):
        if values.get(key) != want:
            raise SmokeFailure(f"{name}: {key} is {values.get(key)!r}, expected {want!r}")
    for key in ("DisplayVersion", "Publisher", "UninstallString", "QuietUninstallString", "DisplayIcon"):
        if not values.get(key):
            raise SmokeFailure(f"{name}: the uninstall entry has no {key}: {values}")
    if wine.reg_values(other_hive, UNINSTALL_KEY) is not None:
        raise SmokeFailure(f"{name}: an uninstall entry under {other_hive} too")
    stray = [p for p in larkspur_paths(drive_c)
             if not (p == install_dir or p.startswith(install_dir + os.sep) or p == shortcut)]
    if stray:
        raise SmokeFailure(f"{name}: files outside this mode's places: {stray}")
    log(f"{name}: {expected} in {install_dir_win}, Start menu entry and {hive} uninstall entry in place")

    if start_program:
        start_from_shortcut(wine, screen, shortcut_win, probe, artifacts)

    # Uninstall as Add/Remove Programs would, silently.
    command = shlex.split(values["QuietUninstallString"])
    if "/S" not in command:
        raise SmokeFailure(f"{name}: QuietUninstallString has no /S: {values['QuietUninstallString']}")
    start = time.monotonic()
    result = wine.run(*command, check=False)
    if result.returncode != 0:
        raise SmokeFailure(f"{name}: the silent uninstall ended with status {result.returncode}")
    # The uninstaller returns at once and works on as a copy of itself in
    # the temporary folder (so that it can delete its own file).
    try:
        wait_for("the uninstall to remove the files", INSTALL_TIMEOUT_S, lambda: not larkspur_paths(drive_c),
                 interval_s=0.5)
        wait_for("the uninstall to remove the registry key", INSTALL_TIMEOUT_S,
                 lambda: wine.reg_values(hive, UNINSTALL_KEY) is None, interval_s=0.5)
    except SmokeFailure as failure:
        raise SmokeFailure(f"{name}: {failure}; left: {larkspur_paths(drive_c)}; "
                           f"running in the prefix: {prefix_processes(wine.env['WINEPREFIX'])}") from None
    log(f"{name}: silent uninstall removed everything in {time.monotonic() - start:.1f} s")


def run_test(installer, artifacts, cli_file, work):
    xvfb = None
    prefix = os.path.join(work, "prefix")
    probe = ProbeLog(os.path.join(work, "probe.txt"))
    env = {}
    try:
        xvfb = Xvfb()
        log(f"Xvfb on display {xvfb.display} (pid {xvfb.proc.pid})")
        env = xvfb.env(
            WINEPREFIX=prefix,
            # No Mono or Gecko dialogs; no Linux menu entries made from the
            # Start menu entry in the real home folder.
            WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
            WINEDEBUG="-all",
            LARKSPUR_UI_PROBE="Z:" + probe.path.replace("/", "\\"))
        wine = Wine(env)
        screen = Screen(env)

        start = time.monotonic()
        subprocess.run(["wine", "wineboot", "--init"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=PREFIX_TIMEOUT_S)
        subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=PREFIX_TIMEOUT_S)
        # One server for the whole run: without it every wine call below
        # would start the prefix's services again.
        subprocess.run(["wineserver", "-p"], env=env, check=True, timeout=PREFIX_TIMEOUT_S)
        log(f"fresh Wine prefix ready in {time.monotonic() - start:.1f} s")

        installer_win = "Z:" + installer.replace("/", "\\")
        for index, mode in enumerate(MODES):
            install_and_uninstall(wine, screen, installer_win, cli_file, mode, probe, artifacts,
                                  start_program=index == 0)
    finally:
        if os.path.exists(probe.path):
            shutil.copy(probe.path, os.path.join(artifacts, "wine-installer-trace.txt"))
        if os.path.isdir(prefix):
            subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        if xvfb is not None:
            xvfb.stop()


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    installer, artifacts = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    cli_file = None if sys.argv[3] == "-" else sys.argv[3]
    if not os.path.isfile(installer):
        print(f"no such installer: {installer}", file=sys.stderr)
        return 1
    os.makedirs(artifacts, exist_ok=True)
    return run_in_work_folder(log, "installer", lambda work: run_test(installer, artifacts, cli_file, work),
                              (SmokeFailure, subprocess.CalledProcessError, subprocess.TimeoutExpired))


if __name__ == "__main__":
    sys.exit(main())
