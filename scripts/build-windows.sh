#!/usr/bin/env bash
# Cross-builds "Larkspur Firmware Update.exe" and the console program
# larkspur-update.exe for 64-bit Windows on Debian 12, and for the tests under
# Wine the demo and larkspur-update-sim.exe (never installed):
# installs what it needs, builds libusb, libpng, libjpeg-turbo and libsodium
# static for mingw-w64 from Debian's source packages (once; a library already
# in the prefix is kept), then builds the program against them, statically
# linked.
#
#   scripts/build-windows.sh [BUILD_DIR]     (default: build-windows)
#
# The .exe lands in BUILD_DIR/bin, the libraries in BUILD_DIR/deps. The smoke
# test under Wine is registered in BUILD_DIR: ctest --test-dir BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=$(realpath -m "${1:-build-windows}")

host=x86_64-w64-mingw32
toolchain=$source_dir/cmake/toolchains/mingw-w64-x86_64.cmake
deps=$build_dir/deps
deps_src=$build_dir/deps-src
stamps=$deps/built
jobs=$(nproc)

log() { printf '[build-windows] %s\n' "$*"; }

# Runs a command with its output in a log file, shown only when it fails.
run_logged() {
    local logfile=$1
    shift
    if ! "$@" >"$logfile" 2>&1; then
        log "failed: $*" >&2
        tail -n 60 "$logfile" >&2
        exit 1
    fi
}

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# The libraries' compiles go through ccache too, with paths relative to the
# build folder so that another checkout's build reuses them.
dep_cc=$host-gcc-posix
dep_launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=$build_dir CCACHE_NOHASHDIR=1
    dep_cc="ccache $dep_cc"
    dep_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

./scripts/setup.sh --windows

# Source packages come from the same archive as the binary ones; a machine
# with only 'deb' entries gets a 'deb-src' entry beside them.
ensure_deb_src() {
    if apt-cache showsrc libusb-1.0 2>/dev/null | grep -q '^Package:'; then
        return
    fi
    local codename uri keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    uri=$(apt-get indextargets --format '$(REPO_URI)' "Codename: $codename" \
        'Component: main' 'Created-By: Packages' 2>/dev/null | head -n 1)
    uri=${uri:-http://deb.debian.org/debian/}
    log "adding deb-src entry: $uri $codename main"
    {
        echo "Types: deb-src"
        echo "URIs: $uri"
        echo "Suites: $codename"
        echo "Components: main"
        [ ! -f "$keyring" ] || echo "Signed-By: $keyring"
    } | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/larkspur-deb-src.sources >/dev/null
    "${sudo_cmd[@]}" apt-get update -q
}

# The newest .dsc fetched for a source package.
latest_dsc() {
    find "$deps_src/$1" -maxdepth 1 -name '*.dsc' | sort -V | tail -n 1
}

# Fetches and unpacks a Debian source package (with Debian's patches applied)
# into deps-src; prints the unpacked folder.
fetch_source() {
    local package=$1 dsc dir
    mkdir -p "$deps_src/$package"
    (cd "$deps_src/$package" &&
        run_logged fetch.log apt-get source --download-only -q "$package")
    dsc=$(latest_dsc "$package")
    dir=$deps_src/$package/src
    rm -rf "$dir"
    run_logged "$deps_src/$package/unpack.log" dpkg-source -x "$dsc" "$dir"
    echo "$dir"
}

source_version() {
    sed -n 's/^Version: //p' "$(latest_dsc "$1")"
}

is_built() { [ -f "$stamps/$1" ]; }

mark_built() {
    mkdir -p "$stamps"
    source_version "$1" >"$stamps/$1"
}

cmake_dep() {
    local src=$1 bld=$2
    shift 2
    mkdir -p "$bld"
    run_logged "$bld/configure.log" cmake -S "$src" -B "$bld" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DLARKSPUR_WINDOWS_DEPS_PREFIX="$deps" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$deps" \
        "${dep_launcher[@]}" -Wno-dev "$@"
    run_logged "$bld/build.log" cmake --build "$bld" -j "$jobs"
    run_logged "$bld/install.log" cmake --install "$bld"
}

build_libusb() {
    local package=libusb-1.0 src start=$SECONDS
    is_built $package && return
    src=$(fetch_source $package)
    mkdir -p "$src/build-mingw"
    (
        cd "$src/build-mingw"
        run_logged configure.log ../configure --host=$host --prefix="$deps" \
            --enable-static --disable-shared CC="$dep_cc"
        run_logged build.log make -j "$jobs" install
    )
    mark_built $package
    log "libusb $(source_version $package) built in $((SECONDS - start)) s"
}

build_libpng() {
    local package=libpng1.6 src start=$SECONDS
    is_built $package && return
    src=$(fetch_source $package)
    cmake_dep "$src" "$src/build-mingw" \
        -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
        -DSKIP_INSTALL_PROGRAMS=ON \
        -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a
    mark_built $package
    log "libpng $(source_version $package) built in $((SECONDS - start)) s"
}

build_libjpeg() {
    local package=libjpeg-turbo src start=$SECONDS
    is_built $package && return
    src=$(fetch_source $package)
    cmake_dep "$src" "$src/build-mingw" \
        -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF \
        -DWITH_JPEG8=OFF
    # The Windows jconfig.h leaves out its 'boolean' typedef once <windows.h>
    # has been seen, which JUCE's JPEG loader always has: declare it as
    # Windows does, unconditionally. JUCE also reads the library's internals.
    sed -i '/^#ifndef __RPCNDR_H__/{N;N;s/^#ifndef __RPCNDR_H__[^\n]*\n\(typedef unsigned char boolean;\)\n#endif/\1/}' \
        "$deps/include/jconfig.h"
    if grep -q '__RPCNDR_H__' "$deps/include/jconfig.h"; then
        log "jconfig.h did not take the boolean fix; see $deps/include/jconfig.h" >&2
        exit 1
    fi
    cp "$src/jpegint.h" "$deps/include/"
    mark_built $package
    log "libjpeg-turbo $(source_version $package) built in $((SECONDS - start)) s"
}

# The firmware signatures' check: the same libsodium release as Debian's
# libsodium-dev, which the Linux build uses. Debian's source ships no
# generated configure (its own build runs autoreconf), so make one. Windows
# serialises the library's one-time setup with its own critical section, so
# it needs no pthreads (winpthread would only join its link line), and its
# configure never adds the stack protector for mingw, so --disable-ssp would
# change nothing. The random source, RtlGenRandom, lives in advapi32, which
# the library names only through MSVC's '#pragma comment': CMakeLists.txt
# links it. No -g: the programs are stripped, and debug information would
# only slow the compiles and grow the archive ninefold.
build_libsodium() {
    local package=libsodium src start=$SECONDS
    is_built $package && return
    src=$(fetch_source $package)
    (
        cd "$src"
        run_logged autoreconf.log autoreconf -fi
        mkdir -p build-mingw
        cd build-mingw
        run_logged configure.log ../configure --host=$host --prefix="$deps" \
            --enable-static --disable-shared --disable-dependency-tracking \
            --without-pthreads CC="$dep_cc" CFLAGS=-O2
        run_logged build.log make -j "$jobs" install
    )
    mark_built $package
    log "libsodium $(source_version $package) built in $((SECONDS - start)) s"
}

# The demo's firmware server: Debian's libcpp-httplib-dev is split into a
# header of declarations and a Linux library, so take the whole header-only
# httplib.h from the source package. On Windows it needs Winsock.
build_httplib() {
    local package=cpp-httplib src
    is_built $package && return
    src=$(fetch_source $package)
    mkdir -p "$deps/include" "$deps/lib/pkgconfig"
    cp "$src/httplib.h" "$deps/include/"
    cat >"$deps/lib/pkgconfig/cpp-httplib.pc" <<EOF_PC
prefix=$deps
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP server and client library (header-only, without TLS)
Version: $(source_version $package | sed 's/+.*//')
Libs: -lws2_32
Cflags: -I\${includedir}
EOF_PC
    mark_built $package
    log "cpp-httplib $(source_version $package) header installed"
}

ensure_deb_src
build_httplib
build_libusb
build_libpng
build_libjpeg
build_libsodium

# Debian's JUCE package is host-side (module sources, the juceaide tool), so
# the cross build is pointed at its CMake folder explicitly.
juce_config=$(dpkg -L juce-modules-source | grep '/JUCEConfig.cmake$' | head -n 1)
if [ -z "$juce_config" ]; then
    log "juce-modules-source has no JUCEConfig.cmake" >&2
    exit 1
fi

start=$SECONDS
cmake -S "$source_dir" -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DLARKSPUR_WINDOWS_DEPS_PREFIX="$deps" \
    -DJUCE_DIR="$(dirname "$juce_config")" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s \
    -DLARKSPUR_BUILD_TESTS=OFF -DLARKSPUR_BUILD_BENCH=OFF -DLARKSPUR_BUILD_DEMO=ON \
    -DLARKSPUR_WERROR=ON
cmake --build "$build_dir" -j "$jobs"

# The shipped programs; beside them the demo and larkspur-update-sim.exe,
# which are never installed.
for exe in "$build_dir/bin/Larkspur Firmware Update.exe" "$build_dir/bin/larkspur-update.exe"; do
    log "built $exe ($(stat -c %s "$exe") bytes) in $((SECONDS - start)) s"
done
