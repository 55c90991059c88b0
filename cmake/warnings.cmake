# SPDX-License-Identifier: MIT
# vakor_warnings(target [STRICT]): the project's warning flags, as errors when VAKOR_WERROR is on.
# STRICT adds the conversion warnings that the library's own code is held to.
function(vakor_warnings target)
  cmake_parse_arguments(ARG "STRICT" "" "" ${ARGN})
  set(flags -Wall -Wextra -Wpedantic -Wshadow)
  if(ARG_STRICT)
    list(APPEND flags -Wconversion -Wsign-conversion -Wcast-qual -Wnon-virtual-dtor)
  endif()
  if(VAKOR_WERROR)
    list(APPEND flags -Werror)
  endif()
  target_compile_options(${target} PRIVATE ${flags})
endfunction()
