# SPDX-License-Identifier: MIT
# Compares the shared library's exported functions with those the public header declares.
# Usage: cmake -DLIBRARY=... -DHEADER=... -P check_exports.cmake
file(READ ${HEADER} header)
string(REGEX MATCHALL "VAKOR_CALL (Vakor_[A-Za-z]+)\\(" declared "${header}")
string(REGEX REPLACE "VAKOR_CALL (Vakor_[A-Za-z]+)\\(" "\\1" declared "${declared}")
list(SORT declared)

find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  # "address type name": only code and data symbols count (not the version definitions).
  if(line MATCHES "^[0-9a-f]+ [TtDdBbRrWwVvi] ([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT exported)

list(LENGTH declared n)
if(NOT n EQUAL 8)
  message(FATAL_ERROR "expected eight functions in the header, found ${n}: ${declared}")
endif()
if(NOT "${exported}" STREQUAL "${declared}")
  message(FATAL_ERROR "exported: ${exported}\ndeclared: ${declared}")
endif()
message(STATUS "exports: ${exported}")
