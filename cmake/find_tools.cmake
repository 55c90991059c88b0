# SPDX-License-Identifier: MIT
# vakor_missing_tools(OUT tool...): sets OUT to the list of the programs that are not found
# on the PATH (empty when all are there).
function(vakor_missing_tools out)
  set(missing "")
  foreach(tool IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "VAKOR_TOOL_${tool}" var)
    find_program(${var} ${tool})
    if(NOT ${var})
      list(APPEND missing ${tool})
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
