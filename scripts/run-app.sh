#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the demo and starts it: the
# program itself, with a simulated Tempivox (firmware 1.4) and a firmware
# server on 127.0.0.1 that offers 1.5, so no device is needed. The program
# for a real device is build/bin/"Larkspur Firmware Update" (see README.md).
#
#   scripts/run-app.sh [--build-only] [DEMO ARGUMENTS]
#
# --build-only builds the demo without starting it.
#
# build/ is configured as the test command configures it, from the preset
# that gives every option (CMakePresets.json, "default"): neither command
# inherits a choice of the other's, in either order, and the test command
# then reuses the demo's objects. Only the demo's target is built here.
set -euo pipefail
cd "$(dirname "$0")/.."

start=yes
if [ "${1:-}" = "--build-only" ]; then
    start=no
    shift
fi

./scripts/setup.sh
cmake --preset default
cmake --build build --target larkspur_firmware_update_demo
[ "$start" = yes ] || exit 0
exec "build/bin/Larkspur Firmware Update Demo" "$@"
