# SPDX-License-Identifier: MIT
# The call trace of the shared library: its destinations, each test in a process of its own.
if(TARGET VakorDLL)
  add_executable(vakor_trace_driver ${CMAKE_CURRENT_LIST_DIR}/trace_driver.cpp)
  target_link_libraries(vakor_trace_driver PRIVATE VakorDLL Threads::Threads)
  vakor_warnings(vakor_trace_driver)

  vakor_test_program(vakor_trace_tests PREFIX "trace." TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_output.cpp
    LIBRARIES)
  target_compile_definitions(vakor_trace_tests PRIVATE VAKOR_TRACE_DRIVER="$<TARGET_FILE:vakor_trace_driver>")
  add_dependencies(vakor_trace_tests vakor_trace_driver)
endif()
