# How the shipped binaries are built: their version, the lean plug-in, and on
# Windows the version resources, reproducible outputs and the split-off debug
# information.
#
# SCRIBANT_VERSION is the version that the resources and the packages carry:
# the project's own, or SCRIBANT_VERSION_OVERRIDE (X.Y.Z) when that is set, as
# scripts/package.sh does for an upgrade test. Configuring writes it into
# ${CMAKE_BINARY_DIR}/scribant-version.txt for the scripts.
#
# scribant_lean(TARGET [LINK]): with SCRIBANT_LEAN_DLL (default ON) the
# target is compiled without exception support and RTTI (the logic's
# conventions use neither), each function and datum in a section of its own;
# LINK also drops the unreferenced sections at the link. Without exception
# support no cleanup of a scope guard needs libstdc++'s terminate handler,
# the unwinder or winpthreads: the plug-in shrinks from some 130 KiB to some
# 20 KiB. On Windows, where the DLL ships, the optimised builds optimise
# these targets for size: the plug-in runs once per container start, its
# time goes to the Windows calls, and it is to stay within 24 KiB. On Linux
# the optimisation stays the build type's, as the benchmarks measure it.
# SCRIBANT_LEAN_DLL=OFF builds the plug-in as before, for comparisons.
#
# scribant_shipped(TARGET DESCRIPTION) on Windows:
#   - a version resource (FileVersion, ProductVersion, ProductName,
#     FileDescription, OriginalFilename, CompanyName) from SCRIBANT_VERSION;
#   - the debug information (every Windows object has it: -g changes no
#     code), split off after the link:
#       ${CMAKE_BINARY_DIR}/stripped/NAME       what is installed
#       ${CMAKE_BINARY_DIR}/symbols/NAME.debug  its symbols, named by the
#                                               stripped file's debug link
#     bin/NAME stays as linked, for the tests and the debugger.
#
# Reproducible Windows outputs: the linker writes no time stamp into the PE
# header, and the compiler records no build path (the source folder, the
# build folder and the GLib prefix are mapped to fixed names, in __FILE__ as
# in the debug information) nor its own command line. Two builds of one commit
# in different folders at different times give the same bytes.

set(SCRIBANT_VERSION_OVERRIDE "" CACHE STRING
  "Version (X.Y.Z) of the resources and packages instead of the project's")
if(SCRIBANT_VERSION_OVERRIDE)
  set(SCRIBANT_VERSION ${SCRIBANT_VERSION_OVERRIDE})
else()
  set(SCRIBANT_VERSION ${PROJECT_VERSION})
endif()
# Windows Installer compares at most major.minor.build, each bounded.
if(NOT SCRIBANT_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
   OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  message(FATAL_ERROR "version '${SCRIBANT_VERSION}' is not X.Y.Z (X, Y at most 255, Z at most 65535)")
endif()
set(SCRIBANT_VERSION_MAJOR ${CMAKE_MATCH_1})
set(SCRIBANT_VERSION_MINOR ${CMAKE_MATCH_2})
set(SCRIBANT_VERSION_PATCH ${CMAKE_MATCH_3})
file(WRITE ${CMAKE_BINARY_DIR}/scribant-version.txt "${SCRIBANT_VERSION}\n")

set(SCRIBANT_COMPANY "Scribant")
set(SCRIBANT_PRODUCT "Scribant printing plug-in")

option(SCRIBANT_LEAN_DLL "Build the logic and the plug-in without exceptions and RTTI, dropping unused sections" ON)

function(scribant_lean target)
  if(NOT SCRIBANT_LEAN_DLL)
    return()
  endif()
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti> -ffunction-sections -fdata-sections)
  if(WIN32)
    # After the build type's -O3: the last -O counts.
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Os>)
    # 32-bit Windows unwinds from DWARF tables (.eh_frame), which code without
    # exceptions does not need: the debugger reads the debug information's
    # own frame tables. (64-bit Windows unwinds every function from .pdata:
    # those stay.)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      target_compile_options(${target} PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables)
    endif()
  endif()
  if(ARGV1 STREQUAL "LINK")
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
endfunction()

if(NOT WIN32)
  function(scribant_shipped target description)
  endfunction()
  return()
endif()

enable_language(RC)

# The compiler applies the last matching map: the build folder, which usually
# lies inside the source folder, comes last.
set(_scribant_prefix_maps
  -ffile-prefix-map=${SCRIBANT_DEPS_PREFIX}=deps
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-g;-gno-record-gcc-switches;${_scribant_prefix_maps}>")
add_link_options(-Wl,--no-insert-timestamp)

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "no objcopy for ${CMAKE_SYSTEM_NAME} (CMAKE_OBJCOPY)")
endif()

function(scribant_shipped target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(SCRIBANT_FILE_TYPE 1)
  else()
    set(SCRIBANT_FILE_TYPE 2)
  endif()
  set(SCRIBANT_FILE_DESCRIPTION "${description}")
  set(SCRIBANT_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/versionInfo.rc.in ${rc}.in @ONLY)
  # The file's name is known once the generator has run.
  file(GENERATE OUTPUT ${rc} INPUT ${rc}.in)
  target_sources(${target} PRIVATE ${rc})

  set(stripped ${CMAKE_BINARY_DIR}/stripped)
  set(symbols ${CMAKE_BINARY_DIR}/symbols)
  set(name $<TARGET_FILE_NAME:${target}>)
  # objcopy stamps the PE header with the time unless SOURCE_DATE_EPOCH says
  # otherwise: zero, as the linker left it.
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stripped} ${symbols}
    COMMAND ${objcopy} --only-keep-debug $<TARGET_FILE:${target}> ${symbols}/${name}.debug
    COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${symbols}/${name}.debug
            $<TARGET_FILE:${target}> ${stripped}/${name}
    VERBATIM)
endfunction()
