# Run by ctest in Release builds: the programs carry Debian's hardening
# (dpkg-buildflags with hardening=+all). Read from their ELF headers and
# symbols, as lintian reads a package's: position-independent, full RELRO
# with immediate binding, libc calls fortified. The stack protector leaves
# no mark of its own there (the C++ runtime imports __stack_chk_fail in any
# case), so the compile commands of the programs' sources are read for the
# compiler's share. Works for any processor.
#
#   cmake -DREADELF=... -DCOMMANDS=compile_commands.json -DSOURCES="dir;dir"
#         -DPROGRAMS="a;b" -P hardening.cmake
cmake_minimum_required(VERSION 3.25)
set(compileFlags -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)

file(READ ${COMMANDS} commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(checked 0)
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  set(ours FALSE)
  foreach(dir IN LISTS SOURCES)
    if(file MATCHES "^${dir}/")
      set(ours TRUE)
    endif()
  endforeach()
  if(NOT ours)
    continue()
  endif()
  string(JSON command GET "${commands}" ${i} command)
  separate_arguments(words UNIX_COMMAND "${command}")
  foreach(flag IN LISTS compileFlags)
    if(NOT flag IN_LIST words)
      message(FATAL_ERROR "${file} is compiled without ${flag}: ${command}")
    endif()
  endforeach()
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no compile command of a source under ${SOURCES} in ${COMMANDS}")
endif()
message(STATUS "${checked} sources compiled with ${compileFlags}")

foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${READELF} --wide --file-header --program-headers --dynamic --syms ${program}
                  OUTPUT_VARIABLE elf ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${program}: ${errors}")
  endif()
  set(missing)
  if(NOT elf MATCHES "Type: +DYN ")
    list(APPEND missing "position-independent (type DYN)")
  endif()
  if(NOT elf MATCHES "\n +GNU_RELRO ")
    list(APPEND missing "RELRO (a GNU_RELRO segment)")
  endif()
  if(NOT elf MATCHES "\\(FLAGS\\)[^\n]* BIND_NOW" OR NOT elf MATCHES "\\(FLAGS_1\\)[^\n]* NOW")
    list(APPEND missing "immediate binding (BIND_NOW, NOW)")
  endif()
  # The fortified variants of libc calls, __memcpy_chk and the like; the C
  # library's own helpers (__chk_fail, the stack guard) come with it anyway.
  string(REGEX MATCHALL " (__[a-z0-9_]+_chk)(@[^ \n]*)?( \\([0-9]+\\))?\n" fortified "${elf}")
  list(TRANSFORM fortified REPLACE "^ (__[a-z0-9_]+_chk).*" "\\1")
  list(FILTER fortified EXCLUDE REGEX "^__(stack_chk_fail|chk_fail)$")
  list(REMOVE_DUPLICATES fortified)
  if(NOT fortified)
    list(APPEND missing "fortified libc calls (__*_chk)")
  endif()
  if(missing)
    string(REPLACE ";" ", " missing "${missing}")
    message(FATAL_ERROR "${program} lacks ${missing}")
  endif()
  message(STATUS "${program}: PIE, RELRO, BIND_NOW, fortified ${fortified}")
endforeach()
