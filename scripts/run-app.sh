#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the demo and starts it: the
# program itself, with a simulated Tempivox (firmware 1.4) and a firmware
# server on 127.0.0.1 that offers 1.5, so no device is needed. The program
# for a real device is build/bin/"Larkspur Firmware Update" (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -G Ninja -DLARKSPUR_BUILD_TESTS=OFF -DLARKSPUR_BUILD_BENCH=OFF -DLARKSPUR_BUILD_DEMO=ON
cmake --build build --target larkspur_firmware_update_demo
exec "build/bin/Larkspur Firmware Update Demo" "$@"
