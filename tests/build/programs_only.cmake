# Run by ctest: configures the project anew with BUILD_TESTING off, in a
# scratch directory, and checks from CMake's own trace that it looks for
# what the programs need and nothing else: {fmt}, utf8proc, scdoc, gzip and
# dpkg (for the package's architecture). A test dependency that slipped out
# of its guard (GoogleTest, libmodbus, mbpoll, pkg-config, threads) shows
# up here, even on a machine where it is installed. Nothing is compiled.
#
#   cmake -DSOURCE=... -DSCRATCH=... -DCXX=... -P programs_only.cmake
cmake_minimum_required(VERSION 3.25)
set(want
  "find_package fmt"
  "find_path utf8proc.h"
  "find_library libutf8proc.a"
  "find_program scdoc"
  "find_program gzip"
  "find_program dpkg")

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(trace ${SCRATCH}/trace.json)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH}/build -G Ninja
    -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX}
    --trace-expand --trace-format=json-v1 --trace-redirect=${trace}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring with BUILD_TESTING=OFF failed:\n${out}")
endif()

# The project's own calls (those in its source tree, not in CMake's modules
# or a package's config files) that look for something outside it.
# One JSON object a line. A CMake list cannot hold ';' or unbalanced
# brackets, which the arguments carry: they travel as control characters.
file(READ ${trace} text)
string(ASCII 1 semicolon)
string(ASCII 2 open)
string(ASCII 3 close)
string(REPLACE ";" "${semicolon}" text "${text}")
string(REPLACE "[" "${open}" text "${text}")
string(REPLACE "]" "${close}" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(got)
set(testing)
string(LENGTH "${SOURCE}/" prefixLength)
foreach(line IN LISTS lines)
  string(REPLACE "${semicolon}" ";" line "${line}")
  string(REPLACE "${open}" "[" line "${line}")
  string(REPLACE "${close}" "]" line "${line}")
  if(NOT line MATCHES "\"cmd\":")
    continue()  # the version line that opens the trace, the empty last one
  endif()
  string(JSON cmd GET "${line}" cmd)
  string(JSON file GET "${line}" file)
  string(SUBSTRING "${file}" 0 ${prefixLength} head)
  if(NOT head STREQUAL "${SOURCE}/")
    continue()
  endif()
  string(TOLOWER "${cmd}" cmd)
  if(cmd MATCHES "^(find_package|find_program|find_library|find_path|find_file|pkg_check_modules|pkg_search_module)$")
    # The thing looked for: the first argument after the result variable,
    # past NAMES; find_package names it first.
    set(index 0)
    if(NOT cmd STREQUAL "find_package")
      set(index 1)
    endif()
    string(JSON what GET "${line}" args ${index})
    if(what STREQUAL "NAMES" OR what STREQUAL "REQUIRED")
      math(EXPR index "${index} + 1")
      string(JSON what GET "${line}" args ${index})
    endif()
    list(APPEND got "${cmd} ${what}")
  elseif(cmd STREQUAL "enable_testing" OR cmd STREQUAL "add_test" OR cmd STREQUAL "gtest_discover_tests")
    list(APPEND testing "${cmd} (${file})")
  endif()
endforeach()

if(NOT got STREQUAL want)
  string(REPLACE ";" "\n  " got "${got}")
  string(REPLACE ";" "\n  " want "${want}")
  message(FATAL_ERROR "with BUILD_TESTING=OFF the project looks for\n  ${got}\nnot only\n  ${want}")
endif()
if(testing)
  message(FATAL_ERROR "with BUILD_TESTING=OFF tests are still defined: ${testing}")
endif()

# Nor does the cache keep a test dependency found some other way.
file(STRINGS ${SCRATCH}/build/CMakeCache.txt cache REGEX "^[A-Za-z_]")
foreach(entry IN LISTS cache)
  if(entry MATCHES "^(GTEST|GTest|GMOCK|LIBMODBUS|MBPOLL|PKG_CONFIG|Threads)")
    message(FATAL_ERROR "with BUILD_TESTING=OFF the cache holds ${entry}")
  endif()
endforeach()

# And the build builds the programs and their pages, nothing of the tests.
file(READ ${SCRATCH}/build/build.ninja ninja)
foreach(target vandrik vandrik-sim vandrik-gateway vandrik_docs)
  if(NOT ninja MATCHES "\nbuild ${target}: phony")
    message(FATAL_ERROR "with BUILD_TESTING=OFF there is no target ${target}")
  endif()
endforeach()
foreach(target unit_tests sim_backed_tests interop_tests vandrik_options_test fuzz_flags_replay)
  if(ninja MATCHES "\nbuild ${target}: phony")
    message(FATAL_ERROR "with BUILD_TESTING=OFF the test program ${target} is still built")
  endif()
endforeach()

file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "BUILD_TESTING=OFF looks for: ${want}")
