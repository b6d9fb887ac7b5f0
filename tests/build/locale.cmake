# Run by ctest: the programs carry none of the C++ runtime's locale
# machinery (std::locale, its facets), which they never use: it was 0.8 MB
# of a 2.1 MB binary and some 40 imports that the loader binds at every
# start of a one-exchange run. A <locale>, <iostream>, <regex> or a {fmt}
# configured with locale support brings it back. Read from the symbol
# tables, the defined and the imported alike, so that it holds for any
# link mode and processor.
#
#   cmake -DREADELF=... -DPROGRAMS="a;b" -P locale.cmake
cmake_minimum_required(VERSION 3.25)
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${READELF} --wide --syms ${program}
                  OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${program}: ${errors}")
  endif()
  if(NOT symbols MATCHES "\n +[0-9]+: ")
    message(FATAL_ERROR "readelf ${program}: no symbols read")
  endif()
  # std::locale and everything in it mangle with "St6locale".
  string(REGEX MATCHALL "[^ \n]*St6locale[^ \n]*" found "${symbols}")
  list(REMOVE_DUPLICATES found)
  list(LENGTH found count)
  if(count GREATER 0)
    list(SUBLIST found 0 5 some)
    string(REPLACE ";" ", " some "${some}")
    message(FATAL_ERROR "${program} carries the C++ locale machinery: ${count} symbols, such as ${some}")
  endif()
  message(STATUS "${program}: no std::locale")
endforeach()
