"""Runs one command on a private Xvfb display and answers its exit code.

    with_xvfb.py <program> [arguments...]

The display is chosen by Xvfb itself (-displayfd); Xvfb is stopped by its
process id afterwards, whatever the command did.
"""

import subprocess
import sys

from x11session import Xvfb


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    xvfb = Xvfb()
    try:
        return subprocess.call(argv[1:], env=xvfb.env())
    finally:
        xvfb.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
