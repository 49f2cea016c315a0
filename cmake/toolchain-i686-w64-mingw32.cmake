# Cross-building for 32-bit Windows with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-i686-posix); GLib comes from
#   scripts/build-glib-mingw.sh i686
# See mingw-toolchain-common.cmake.
set(SCRIBANT_MINGW_ARCH i686)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain-common.cmake")
