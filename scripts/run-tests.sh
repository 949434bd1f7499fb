#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
# unit, integration (simulated devices, loopback HTTP) and GUI (real windows
# under an Xvfb that the GUI tests start themselves; no display is needed).
# Then cross-builds the Windows program and smoke-tests it and its installer
# under Wine. Both packages are built on the way: the .deb by a test in build/
# (label package) that reads it back, the installer with the Windows program.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)

# Release: the tests need no debug info, and without it JUCE compiles a
# third faster on a fresh machine.
cmake -S . -B build -G Ninja -DLARKSPUR_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# ThreadSanitizer over the test groups where threads meet (MIDI replies
# handed over from the input thread, the simulated devices' own threads, the
# update task's worker): the targets marked THREADED in tests/, in a build
# folder of their own, each binary run whole.
cmake -S . -B build-tsan -G Ninja -DLARKSPUR_WERROR=ON -DLARKSPUR_SANITIZE=thread \
  -DCMAKE_BUILD_TYPE=Debug -DLARKSPUR_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target threaded_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan-suppressions.txt"
xargs -a build-tsan/threaded-tests.txt -P "$jobs" -I{} sh -c '"{}" --gtest_brief=1 > "{}.tsan.log" 2>&1 || { cat "{}.tsan.log"; exit 255; }'

./scripts/build-windows.sh build-windows
ctest --test-dir build-windows --output-on-failure --no-tests=error
