#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
# unit, integration (simulated devices, loopback HTTP) and GUI (real windows
# under an Xvfb that the GUI tests start themselves; no display is needed).
# Then cross-builds the Windows program and smoke-tests it and its installer
# under Wine. Both packages are built on the way: the .deb by a test in build/
# (label package) that reads it back, the installer with the Windows program.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the run needs, the Windows build's and Wine's too, before
# anything else: the real-stack guest's cache is made from what this machine
# lacks, so the machine's packages must not change under it later in the run.
./scripts/setup.sh --windows

jobs=$(nproc)

# The real-stack guest's kernel, QEMU and udev are downloaded and unpacked
# beside the builds (mostly network and disk time); the guest's phase waits
# for them below. Its output is shown only when it fails.
mkdir -p build
./tests/realstack/fetch-guest.sh > build/fetch-guest.log 2>&1 &
fetch_pid=$!

# The README's two commands in a newcomer's order: the demo's first (built,
# not started: there may be no display), then everything below, which must
# still build and run every test in the same build/.
./scripts/run-app.sh --build-only

# Where each part runs (2 cores; a cold compiler cache must stay under 30
# minutes in all):
# - gcc Release builds everything, so gcc's warnings stay checked on all code
#   and the shipped programs come from it; its tests are not run a second time.
# - clang AddressSanitizer + UndefinedBehaviorSanitizer (preset asan, -O1,
#   line tables only) runs the whole Linux suite: unit, integration, umockdev,
#   ALSA sequencer, fault sweep and GUI. Reports, leaks and the suppressions
#   are compiled into its executables (tests/support/SanitizerDefaults.cpp).
# - gcc ThreadSanitizer (preset tsan, -O1 -g1 rather than -O0 -g, the same
#   code and races with less debug info to write) runs the THREADED groups.
# Measured on the shared machine (load 10-16): the ASan build from a cold
# cache 37 min wall but 15 min CPU (about 7.5 min on two free cores), its
# whole suite 7.5-8.5 min wall at -j 2; the TSan build 22 min wall but 10 min
# CPU, its run 1.5 min. With gcc (4.5 min), TSan and the
# Windows build (6-7 min cold) a cold run comes near 30 min on two free
# cores; the gcc tests (2 min wall for 294 cases) would pass it.

# build/ from the preset that gives every option (tests, benchmarks and demo
# on, Release, no sanitizer), as scripts/run-app.sh configures it: whatever
# an earlier configure left in build/, the suite is built. Every ctest run
# below fails when it finds no test, rather than passing on none.
cmake --preset default
cmake --build build -j "$jobs"
# The .deb is made from this build and read back (dpkg-deb, lintian, a
# scratch install).
ctest --test-dir build --output-on-failure --no-tests=error -L package

# The same build makes the fuzzers: the whole suite replays their corpora and
# regression inputs, and label fuzz runs each one for a few seconds.
cmake --preset asan -DLARKSPUR_BUILD_FUZZERS=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"

# ThreadSanitizer over the test groups where threads meet (MIDI replies
# handed over from the input thread, the simulated devices' own threads, the
# update task's worker): the targets marked THREADED in tests/, in a build
# folder of their own, each binary run whole.
cmake --preset tsan
cmake --build build-tsan -j "$jobs" --target threaded_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan-suppressions.txt"
if ! grep -q . build-tsan/threaded-tests.txt; then
    echo "build-tsan/threaded-tests.txt lists no test" >&2
    exit 1
fi
xargs -a build-tsan/threaded-tests.txt -P "$jobs" -I{} sh -c '"{}" --gtest_brief=1 > "{}.tsan.log" 2>&1 || { cat "{}.tsan.log"; exit 255; }'

# The real Linux USB stack (tests/realstack): one QEMU guest boots Debian's
# own kernel and runs every real-stack case against the programs built in
# build/, the simulated devices presented as USB gadgets. Its kernel, QEMU
# and udev were fetched into a cache outside the checkout meanwhile. The guest
# mostly waits on its devices' time, so it runs beside the Windows cross
# build, which only compiles and yields the processors to it.
if ! wait "$fetch_pid"; then
    cat build/fetch-guest.log >&2
    exit 1
fi
mkdir -p build/realstack
realstack_log=build/realstack/ctest.log
setsid ctest --test-dir build --output-on-failure --no-tests=error -L realstack > "$realstack_log" 2>&1 &
realstack_pid=$!
# Whatever stops this script stops the guest too: its whole process group,
# QEMU included.
trap 'kill -- "-$realstack_pid" 2> /dev/null || true' EXIT
nice -n 10 ./scripts/build-windows.sh build-windows
realstack_status=0
wait "$realstack_pid" || realstack_status=$?
trap - EXIT
cat "$realstack_log"

# The installer test (its own prefix) runs beside the tests that take turns
# on the shared prefix. A real-stack failure is reported after them, so that
# one run tells of both.
windows_status=0
ctest --test-dir build-windows --output-on-failure --no-tests=error -j "$jobs" || windows_status=$?
if [ "$realstack_status" -ne 0 ]; then
    echo "The real-stack cases failed (above, before the Windows tests); the guest's logs are in build/realstack/" >&2
fi
if [ "$windows_status" -ne 0 ]; then
    echo "The Windows tests under Wine failed" >&2
fi
[ "$realstack_status" -eq 0 ] && [ "$windows_status" -eq 0 ]
