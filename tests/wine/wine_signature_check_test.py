#!/usr/bin/env python3
"""The signing library in the Windows build, on libsodium's mingw archive,
checks what Debian's minisign signs on the build host: each file's verdict
under Wine is the expected one, and minisign itself accepts exactly the
cases the Windows build calls valid (the trusted comment's file name is the
library's own rule, beyond minisign's).

    wine_signature_check_test.py PROBE_EXE MINISIGN PREFIX

Uses the shared prefix of wine_prefix.py, without a display.
"""

import os
import subprocess
import sys
import tempfile

from wine_prefix import end_session, wine_env, windows_path

RUN_TIMEOUT_S = 300
NAME = "firmware.bin"


class Failure(Exception):
    pass


def log(message):
    print(f"[wine-signature] {message}", flush=True)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=RUN_TIMEOUT_S, **kwargs)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_files(minisign, folder):
    """Two key pairs, a firmware-like file signed by the first (prehashed and
    legacy) and the second, and the broken copies the cases need."""
    def path(name):
        return os.path.join(folder, name)

    for key in ("maker", "stranger"):
        result = run([minisign, "-G", "-W", "-p", path(key + ".pub"), "-s", path(key + ".key")])
        if result.returncode != 0:
            raise Failure(f"minisign -G: {result.stderr.strip()}")

    # Carriage returns, line feeds and a Ctrl-Z: bytes a text-mode read on
    # Windows would change.
    data = bytes(range(256)) * 16 + b"\r\n\x1a\r\n"
    write(path(NAME), data)
    for sig, key, extra in (("prehashed.minisig", "maker", []),
                            ("legacy.minisig", "maker", ["-l"]),
                            ("stranger.minisig", "stranger", [])):
        result = run([minisign, "-S", *extra, "-s", path(key + ".key"), "-m", path(NAME), "-x", path(sig)])
        if result.returncode != 0:
            raise Failure(f"minisign -S: {result.stderr.strip()}")

    changed = bytearray(data)
    changed[100] ^= 0x01
    write(path("changed.bin"), bytes(changed))

    lines = read(path("prehashed.minisig")).split(b"\n")
    if not lines[2].startswith(b"trusted comment: timestamp:"):
        raise Failure(f"minisign wrote an unexpected trusted comment: {lines[2]!r}")
    comment = lines[:2] + [lines[2].replace(b"timestamp:", b"timestamp:1")] + lines[3:]
    write(path("comment.minisig"), b"\n".join(comment))
    write(path("crlf.minisig"), read(path("prehashed.minisig")).replace(b"\n", b"\r\n"))
    write(path("cut.minisig"), b"\n".join(lines[:2]) + b"\n")


# data file, signature file, name expected, verdict
CASES = [
    (NAME, "prehashed.minisig", NAME, "valid"),
    (NAME, "legacy.minisig", NAME, "valid"),
    (NAME, "crlf.minisig", NAME, "valid"),
    ("changed.bin", "prehashed.minisig", NAME, "badSignature"),
    ("changed.bin", "legacy.minisig", NAME, "badSignature"),
    (NAME, "comment.minisig", NAME, "badTrustedComment"),
    (NAME, "stranger.minisig", NAME, "otherKey"),
    (NAME, "cut.minisig", NAME, "unreadable"),
    (NAME, "prehashed.minisig", "list.txt", "otherFile"),
]


def check_minisign_agrees(minisign, folder):
    for data, sig, _, verdict in CASES:
        if verdict == "otherFile":
            continue
        result = run([minisign, "-V", "-q", "-p", os.path.join(folder, "maker.pub"),
                      "-x", os.path.join(folder, sig), "-m", os.path.join(folder, data)])
        if (result.returncode == 0) != (verdict == "valid"):
            raise Failure(f"minisign -V on {data} with {sig} exits {result.returncode}, "
                          f"but the case expects {verdict}")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    probe, minisign, prefix = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    env = wine_env(prefix)
    try:
        with tempfile.TemporaryDirectory(prefix="larkspur-wine-signature-") as folder:
            make_files(minisign, folder)
            check_minisign_agrees(minisign, folder)

            command = ["wine", probe, windows_path(os.path.join(folder, "maker.pub"))]
            for data, sig, name, _ in CASES:
                command += [windows_path(os.path.join(folder, data)), windows_path(os.path.join(folder, sig)), name]
            result = run(command, env=env)
            if result.returncode != 0:
                raise Failure(f"the probe exits {result.returncode}: {result.stderr.strip()}")

            verdicts = result.stdout.split()
            expected = [case[3] for case in CASES]
            if verdicts != expected:
                rows = "\n".join(f"  {data} with {sig} as {name}: {got}, expected {want}"
                                 for (data, sig, name, want), got in zip(CASES, verdicts + ["-"] * len(CASES))
                                 if got != want)
                raise Failure(f"verdicts under Wine differ:\n{rows}")
            log("every verdict under Wine as expected")
    except Failure as failure:
        log(f"FAIL: {failure}")
        return 1
    finally:
        end_session(env)
    return 0


if __name__ == "__main__":
    sys.exit(main())
