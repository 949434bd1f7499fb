#!/usr/bin/env bash
# Builds the Debian package and the Windows installer for shipping into one
# folder, and checks both.
#
#   scripts/package.sh [OUT_DIR]     (default: out/packages)
#
# The .deb comes from a Release build of the programs alone, without
# sanitizers, tests, benchmarks or the demo (build-package/, or
# LARKSPUR_PACKAGE_BUILD_DIR), read back by the package test; the installer
# from the cross build in build-windows/ (scripts/build-windows.sh, or
# LARKSPUR_WINDOWS_BUILD_DIR), whose resources are checked. Build settings
# such as LARKSPUR_FIRMWARE_SERVER_URL stay in each folder's CMake cache: set
# them there once (cmake -B <folder> -D...=...).
set -euo pipefail
cd "$(dirname "$0")/.."
out_dir=$(realpath -m "${1:-out/packages}")
linux_build=${LARKSPUR_PACKAGE_BUILD_DIR:-build-package}
windows_build=${LARKSPUR_WINDOWS_BUILD_DIR:-build-windows}

log() { printf '[package] %s\n' "$*"; }

./scripts/setup.sh

cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKSPUR_SANITIZE= \
    -DLARKSPUR_BUILD_TESTS=OFF -DLARKSPUR_BUILD_BENCH=OFF -DLARKSPUR_BUILD_DEMO=OFF \
    -DLARKSPUR_WERROR=ON >/dev/null
cmake --build "$linux_build" -j "$(nproc)" --target larkspur_install_files
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux_build/CMakeCache.txt")
cli=-
[ ! -x "$linux_build/bin/larkspur-update" ] || cli=larkspur-update
# Makes the .deb with CPack and reads it back.
/usr/bin/python3 tests/packaging/deb_test.py "$linux_build" device/BootloaderProtocol.h "$version" "$cli"

# Builds the program and, as part of every build, its installer.
./scripts/build-windows.sh "$windows_build"
ctest --test-dir "$windows_build" --output-on-failure --no-tests=error -R '^package\.windows_resources$'

mkdir -p "$out_dir"
for f in "$linux_build"/packages/*.deb "$windows_build"/packages/*-setup.exe; do
    cp "$f" "$out_dir/"
    log "$out_dir/$(basename "$f") ($(stat -c %s "$f") bytes)"
done
