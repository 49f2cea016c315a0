# Installation and the ZIP package of the Windows build.
#
# `cmake --install build/mingw64 --prefix DIR` (or `cpack --preset mingw64`)
# lays out the folder that the host runs from:
#
#   gxhost.exe                   the host: one process per container
#   liborvokit.dll               the host's utility library
#   libglib-2.0-0.dll, libgmodule-2.0-0.dll
#                                GLib's DLLs, from SCRIBANT_DEPS_PREFIX/bin
#   plugins/gxsvc/scribant.dll   the plug-in as the system-service container
#   plugins/gxusr/scribant.dll   and the per-user container load it:
#                                gxhost --container gxsvc --plugin plugins\gxsvc\scribant.dll
#   scribant-check/scribant-check.exe
#                                what the plug-in would do on this machine now,
#                                changing nothing, with the copies of
#   scribant-check/liborvokit.dll, libglib-2.0-0.dll
#                                the host library and GLib that it uses as
#                                the plug-in does: it runs wherever the
#                                folder is, beside a guest agent that brings
#                                its own or alone
#
# A plug-in's own imports (liborvokit.dll, GLib) are found in the folder of the
# application, which Windows searches first, so each plug-in folder holds the
# plug-in alone. Everything else is linked in statically (MinGW's runtime
# included), so the folder needs nothing beyond Windows' own DLLs.
#
# On Linux the build tree is used as it is, and nothing is installed.

if(NOT WIN32)
  return()
endif()

set(SCRIBANT_CONTAINERS gxsvc gxusr)

# The binaries are installed stripped (see scribant_shipped in release.cmake);
# their symbols are the component "symbols", installed only when asked for
# (`cmake --install DIR --component symbols --prefix SYMBOLS`), each beside
# where its binary goes, as the debugger looks for a debug link's file.
function(scribant_install_shipped target destination)
  set(name $<TARGET_FILE_NAME:${target}>)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/stripped/${name} DESTINATION ${destination})
  install(FILES ${CMAKE_BINARY_DIR}/symbols/${name}.debug DESTINATION ${destination}
    COMPONENT symbols EXCLUDE_FROM_ALL)
endfunction()

scribant_install_shipped(gxhost .)
scribant_install_shipped(orvokit .)
scribant_install_shipped(scribant-check scribant-check)
scribant_install_shipped(orvokit scribant-check)
# The import library is for plug-in builds only, not part of the package.
install(TARGETS orvokit ARCHIVE DESTINATION lib COMPONENT devel EXCLUDE_FROM_ALL)
foreach(container IN LISTS SCRIBANT_CONTAINERS)
  scribant_install_shipped(scribant plugins/${container})
endforeach()

# The DLLs of the GLib modules that the build links (glib-2.0 -> libglib-2.0-0.dll);
# libraries without a DLL in the prefix (libintl) are linked in statically.
set(SCRIBANT_GLIB_DLLS)
foreach(lib IN LISTS GLIB_LIBRARIES)
  if(EXISTS "${SCRIBANT_DEPS_PREFIX}/bin/lib${lib}-0.dll")
    list(APPEND SCRIBANT_GLIB_DLLS "${SCRIBANT_DEPS_PREFIX}/bin/lib${lib}-0.dll")
  endif()
endforeach()
if(NOT SCRIBANT_GLIB_DLLS)
  message(FATAL_ERROR "no GLib DLLs for '${GLIB_LIBRARIES}' in ${SCRIBANT_DEPS_PREFIX}/bin")
endif()
install(FILES ${SCRIBANT_GLIB_DLLS} DESTINATION .)
# scribant-check imports GLib's core alone.
set(SCRIBANT_CHECK_GLIB_DLLS ${SCRIBANT_GLIB_DLLS})
list(FILTER SCRIBANT_CHECK_GLIB_DLLS INCLUDE REGEX "/libglib-2\\.0-0\\.dll$")
install(FILES ${SCRIBANT_CHECK_GLIB_DLLS} DESTINATION scribant-check)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME scribant)
set(CPACK_PACKAGE_VENDOR Scribant)
set(CPACK_PACKAGE_VERSION ${SCRIBANT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${SCRIBANT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Stripped already, each with its debug link.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

# `cmake --build --preset mingw64 --target check-windows-binaries`: the
# plug-in's single export, its size and the runtime code in it, the imports
# of the built binaries and their C runtime, GLib's included.
add_custom_target(check-windows-binaries
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-mingw-outputs.sh $<TARGET_FILE_DIR:scribant>
          ${SCRIBANT_DEPS_PREFIX}/bin
  DEPENDS scribant orvokit gxhost scribant-check
  VERBATIM)
