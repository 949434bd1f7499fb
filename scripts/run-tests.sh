#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
# unit, integration (simulated devices, loopback HTTP) and GUI (real windows
# under an Xvfb that the GUI tests start themselves; no display is needed).
# Then cross-builds the Windows program and smoke-tests it under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)

cmake -S . -B build -G Ninja -DLARKSPUR_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

./scripts/build-windows.sh build-windows
ctest --test-dir build-windows --output-on-failure --no-tests=error
