# Shared part of the MinGW-w64 toolchain files: Debian's cross compilers in
# their POSIX-threads variant, and GLib from the dependency prefix that
# scripts/build-glib-mingw.sh builds.
#
# SCRIBANT_MINGW_ARCH (x86_64 or i686) is set by the including toolchain file.
# SCRIBANT_DEPS_PREFIX (cache variable, or the environment variable of that
# name) names the GLib prefix; when it is unset the script is asked for the
# prefix it has built (`build-glib-mingw.sh --print-prefix ARCH`, which does
# not build).
#
# Everything is linked with -static: MinGW's runtime (libgcc, libstdc++,
# libwinpthread) goes into each binary, so the outputs import only Windows'
# own DLLs, GLib's and our own.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${SCRIBANT_MINGW_ARCH})
set(SCRIBANT_MINGW_HOST ${SCRIBANT_MINGW_ARCH}-w64-mingw32)

set(CMAKE_C_COMPILER ${SCRIBANT_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SCRIBANT_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${SCRIBANT_MINGW_HOST}-windres)
# CMake does not derive the binutils' names from the "-posix" compiler names.
set(CMAKE_AR ${SCRIBANT_MINGW_HOST}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${SCRIBANT_MINGW_HOST}-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_OBJDUMP ${SCRIBANT_MINGW_HOST}-objdump CACHE FILEPATH "Object dumper")
set(CMAKE_STRIP ${SCRIBANT_MINGW_HOST}-strip CACHE FILEPATH "Strip")
set(CMAKE_OBJCOPY ${SCRIBANT_MINGW_HOST}-objcopy CACHE FILEPATH "Object copier")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The compiler checks run in projects of their own: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SCRIBANT_DEPS_PREFIX)

if(NOT SCRIBANT_DEPS_PREFIX AND DEFINED ENV{SCRIBANT_DEPS_PREFIX})
  set(SCRIBANT_DEPS_PREFIX "$ENV{SCRIBANT_DEPS_PREFIX}")
endif()
# A prefix that the script named earlier is asked for again at each configure:
# an edit of the script or a new source package version gives a new prefix.
if(SCRIBANT_DEPS_PREFIX AND SCRIBANT_DEPS_PREFIX STREQUAL SCRIBANT_DEPS_PREFIX_FROM_SCRIPT)
  unset(SCRIBANT_DEPS_PREFIX)
  unset(SCRIBANT_DEPS_PREFIX CACHE)
endif()
if(NOT SCRIBANT_DEPS_PREFIX)
  get_filename_component(_scribant_script "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-glib-mingw.sh" ABSOLUTE)
  execute_process(
    COMMAND bash "${_scribant_script}" --print-prefix ${SCRIBANT_MINGW_ARCH}
    OUTPUT_VARIABLE _scribant_prefix
    ERROR_VARIABLE _scribant_error
    RESULT_VARIABLE _scribant_result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _scribant_result EQUAL 0 OR NOT _scribant_prefix)
    message(FATAL_ERROR
      "GLib for ${SCRIBANT_MINGW_HOST} is not built: run\n"
      "  scripts/build-glib-mingw.sh ${SCRIBANT_MINGW_ARCH}\n"
      "or pass -DSCRIBANT_DEPS_PREFIX=PATH.\n${_scribant_error}")
  endif()
  set(SCRIBANT_DEPS_PREFIX "${_scribant_prefix}")
  set(SCRIBANT_DEPS_PREFIX_FROM_SCRIPT "${_scribant_prefix}" CACHE INTERNAL "")
endif()
set(SCRIBANT_DEPS_PREFIX "${SCRIBANT_DEPS_PREFIX}" CACHE PATH "GLib for Windows, as built by scripts/build-glib-mingw.sh")
if(NOT EXISTS "${SCRIBANT_DEPS_PREFIX}/lib/pkgconfig/glib-2.0.pc")
  message(FATAL_ERROR "SCRIBANT_DEPS_PREFIX=${SCRIBANT_DEPS_PREFIX} holds no GLib (lib/pkgconfig/glib-2.0.pc)")
endif()

# pkg-config's results are cached: a new prefix must be looked into afresh.
if(DEFINED SCRIBANT_DEPS_PREFIX_USED AND NOT SCRIBANT_DEPS_PREFIX_USED STREQUAL SCRIBANT_DEPS_PREFIX)
  get_property(_scribant_cached GLOBAL PROPERTY CACHE_VARIABLES)
  foreach(_scribant_var IN LISTS _scribant_cached)
    if(_scribant_var MATCHES "^(__pkg_config_checked_|pkgcfg_lib_)")
      unset(${_scribant_var} CACHE)
    endif()
  endforeach()
endif()
set(SCRIBANT_DEPS_PREFIX_USED "${SCRIBANT_DEPS_PREFIX}" CACHE INTERNAL "")

set(CMAKE_FIND_ROOT_PATH /usr/${SCRIBANT_MINGW_HOST} "${SCRIBANT_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the Windows prefix alone, never the build machine's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${SCRIBANT_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
