#!/usr/bin/env bash
# Builds the Debian package and the Windows installer into one folder.
#
#   scripts/package.sh [OUT_DIR]     (default: out/packages)
#
# The .deb comes from a Release build without sanitizers in build/ (the test
# command's; only what is installed is built here), the installer from the
# cross build in build-windows/ (scripts/build-windows.sh). Set
# LARKSPUR_BUILD_DIR or LARKSPUR_WINDOWS_BUILD_DIR to use other folders.
# Build settings such as LARKSPUR_FIRMWARE_SERVER_URL stay in each folder's
# CMake cache: set them there once (cmake -B <folder> -D...=...).
set -euo pipefail
cd "$(dirname "$0")/.."
out_dir=$(realpath -m "${1:-out/packages}")
linux_build=${LARKSPUR_BUILD_DIR:-build}
windows_build=${LARKSPUR_WINDOWS_BUILD_DIR:-build-windows}

log() { printf '[package] %s\n' "$*"; }

./scripts/setup.sh

cmake -S . -B "$linux_build" -G Ninja -DLARKSPUR_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DLARKSPUR_SANITIZE= >/dev/null
cmake --build "$linux_build" -j "$(nproc)" --target larkspur_install_files
rm -f "$linux_build"/packages/*.deb
cpack --config "$linux_build/CPackConfig.cmake" >/dev/null

# Builds the program and, as part of every build, its installer.
./scripts/build-windows.sh "$windows_build"

mkdir -p "$out_dir"
for f in "$linux_build"/packages/*.deb "$windows_build"/packages/*-setup.exe; do
    cp "$f" "$out_dir/"
    log "$out_dir/$(basename "$f") ($(stat -c %s "$f") bytes)"
done
