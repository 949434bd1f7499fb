# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix-thread
# compilers: JUCE needs std::thread and std::mutex).
#
# LARKSPUR_WINDOWS_DEPS_PREFIX names the prefix that holds the Windows builds
# of libusb, libpng, libjpeg and libsodium (scripts/build-windows.sh makes
# it). JUCE's CMake package is host-side (module sources and the juceaide
# tool), so pass JUCE_DIR=/usr/lib/<host triplet>/cmake/JUCE-<version> as well.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LARKSPUR_WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(LARKSPUR_WINDOWS_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${LARKSPUR_WINDOWS_DEPS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows libraries only, never the host's.
set(_pkgconfig_dirs /usr/${_mingw}/lib/pkgconfig)
if(LARKSPUR_WINDOWS_DEPS_PREFIX)
  list(PREPEND _pkgconfig_dirs "${LARKSPUR_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
endif()
string(REPLACE ";" ":" _pkgconfig_dirs "${_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
