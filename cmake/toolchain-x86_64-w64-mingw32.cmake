# Cross-building for 64-bit Windows with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64-posix); GLib comes from
#   scripts/build-glib-mingw.sh x86_64
# See mingw-toolchain-common.cmake.
set(SCRIBANT_MINGW_ARCH x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain-common.cmake")
