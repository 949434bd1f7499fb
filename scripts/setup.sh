#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# With --windows, also what the Windows cross build and its Wine smoke test
# need (scripts/build-windows.sh asks for that). Idempotent: packages already
# present are left alone. Must run as root (or through sudo) on Debian 12.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache clang-format
  # the ASan+UBSan build of the tests and the fuzzers: clang 14, its sanitizer
  # and libFuzzer runtimes, llvm-symbolizer for the reports' stacks
  clang libclang-rt-14-dev llvm
  # JUCE 7.0.5 and what its modules link against on Linux
  juce-modules-source libasound2-dev libcurl4-openssl-dev libfreetype-dev
  libfontconfig1-dev libx11-dev libxext-dev libxinerama-dev libxrandr-dev
  libxcursor-dev libgl-dev
  # FLAC for reading custom click sounds (Debian's JUCE leaves it out)
  libflac-dev
  # USB
  libusb-1.0-0-dev
  # the maker's signatures on the firmware (Ed25519, BLAKE2b); minisign makes
  # the demo's and the tests' key pair and the signatures the tests check
  libsodium-dev minisign
  # logind's inhibitor lock over the system bus (sd-bus)
  libsystemd-dev
  # tests: unit, loopback HTTP server, emulated USB device and ALSA
  # sequencer (the kernel's sequencer headers), GUI under Xvfb
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev
  umockdev libumockdev-dev libglib2.0-dev libudev-dev linux-libc-dev
  xvfb xauth x11-utils xdotool imagemagick python3 python3-xlib
  # a private bus with a mock logind for the inhibitor lock's tests, and the
  # stand-in desktop portal (python3-dbus, python3-gi) for the session's
  dbus-daemon python3-dbusmock python3-dbus python3-gi
  # the command line's --json output checked against its schema
  python3-jsonschema
  # the icon's bitmaps; the .deb and its checks
  librsvg2-bin dpkg-dev lintian desktop-file-utils
)

# The Windows program: mingw-w64 (posix threads), zlib for it, what builds
# libusb, libpng, libjpeg and libsodium from their Debian sources (libsodium's
# comes without a generated configure), Wine to run it, and what makes its
# icon and installer.
windows_packages=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev make
  autoconf automake libtool
  wine wine64 fonts-wine fonts-liberation
  # the .exe's icon, the installer and the check of the .exe's resources
  icoutils nsis
)

if [ "${1:-}" = "--windows" ]; then
  packages+=("${windows_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
