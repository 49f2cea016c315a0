# Installation and the ZIP package of the Windows build.
#
# `cmake --install build/mingw64 --prefix DIR` (or `cpack --preset mingw64`)
# lays out the folder that the host runs from:
#
#   gxhost.exe                   the host: one process per container
#   liborvokit.dll               the host's utility library
#   libglib-2.0-0.dll, ...       GLib's DLLs, from SCRIBANT_DEPS_PREFIX/bin
#   plugins/gxsvc/scribant.dll   the plug-in as the system-service container
#   plugins/gxusr/scribant.dll   and the per-user container load it:
#                                gxhost --container gxsvc --plugin plugins\gxsvc\scribant.dll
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

install(TARGETS gxhost RUNTIME DESTINATION .)
# The import library is for plug-in builds only, not part of the package.
install(TARGETS orvokit
  RUNTIME DESTINATION .
  ARCHIVE DESTINATION lib COMPONENT devel EXCLUDE_FROM_ALL)
foreach(container IN LISTS SCRIBANT_CONTAINERS)
  install(TARGETS scribant LIBRARY DESTINATION plugins/${container})
endforeach()

file(GLOB SCRIBANT_GLIB_DLLS "${SCRIBANT_DEPS_PREFIX}/bin/*.dll")
if(NOT SCRIBANT_GLIB_DLLS)
  message(FATAL_ERROR "no GLib DLLs in ${SCRIBANT_DEPS_PREFIX}/bin")
endif()
install(FILES ${SCRIBANT_GLIB_DLLS} DESTINATION .)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME scribant)
set(CPACK_PACKAGE_VENDOR Scribant)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
