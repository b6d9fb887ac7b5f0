# Run by ctest: each program asks the dynamic loader for exactly the
# libraries its link mode implies, so that "self-contained" stays true when
# a library is added. Reads the ELF headers, so it works for any processor.
#
#   cmake -DREADELF=... -DLINK=static|static-cxx -DPROGRAMS="a;b" -P linkage.cmake
if(LINK STREQUAL "static")
  set(allowed "")  # not even a loader
elseif(LINK STREQUAL "static-cxx")
  set(allowed "libc.so.6;loader")  # the C library, and its loader by name
else()
  message(FATAL_ERROR "no rule for link mode \"${LINK}\"")
endif()

foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${READELF} --wide --program-headers --dynamic ${program}
                  OUTPUT_VARIABLE headers ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${program}: ${errors}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" lines "${headers}")
  set(needed "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" name "${line}")
    string(REGEX REPLACE "^ld-linux-.*" "loader" name "${name}")
    list(APPEND needed ${name})
  endforeach()
  list(SORT needed)
  if(NOT "${needed}" STREQUAL "${allowed}")
    message(FATAL_ERROR "${program} (${LINK}) needs [${needed}], may need [${allowed}]")
  endif()
  if(LINK STREQUAL "static" AND headers MATCHES "program interpreter")
    message(FATAL_ERROR "${program} (${LINK}) asks for a dynamic loader")
  endif()
  message(STATUS "${program}: needs [${needed}]")
endforeach()
