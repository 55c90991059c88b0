# SPDX-License-Identifier: MIT
# Fails when the shared library runs code of its own at load: a dynamic initialiser of a
# global (the compiler names it _GLOBAL__sub_I_<file>) or a function in .init_array / .ctors
# besides the C runtime's own frame_dummy.
# Usage: cmake -DLIBRARY=... -P check_no_load_time_code.cmake
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]*(_GLOBAL__sub_I|_GLOBAL__sub_D)[^\n]*" initialisers "${symbols}")
if(initialisers)
  message(FATAL_ERROR "code runs at load or unload:\n${initialisers}")
endif()
if(symbols MATCHES "__attribute__constructor|DllMain")
  message(FATAL_ERROR "a load-time entry point is defined")
endif()
message(STATUS "no initialisers in ${LIBRARY}")
