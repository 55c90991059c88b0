# SPDX-License-Identifier: MIT
# The programs scripts/bench runs for its table (each prints ROW lines; see scripts/bench).
# They use the shared library as a caller would, with the test device in the same process.
if(NOT TARGET VakorDLL OR NOT TARGET vakor_sim_device)
  return()
endif()

add_library(vakor_bench_common STATIC ${CMAKE_CURRENT_LIST_DIR}/common.cpp)
target_include_directories(vakor_bench_common PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vakor_bench_common PUBLIC vakor_bench_measure vakor_sim_device VakorDLL)
vakor_warnings(vakor_bench_common)

set(VAKOR_BENCH_PROGRAMS)
function(vakor_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vakor_bench_common)
  vakor_warnings(${name})
  set(VAKOR_BENCH_PROGRAMS ${VAKOR_BENCH_PROGRAMS} ${name} PARENT_SCOPE)
endfunction()

vakor_bench(bench_pass_through ${CMAKE_CURRENT_LIST_DIR}/pass_through.cpp)
vakor_bench(bench_gap_sweep ${CMAKE_CURRENT_LIST_DIR}/gap_sweep.cpp)
vakor_bench(bench_alloc ${CMAKE_CURRENT_LIST_DIR}/alloc.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc_counter.cpp)
vakor_bench(bench_throughput ${CMAKE_CURRENT_LIST_DIR}/throughput.cpp)
vakor_bench(bench_scale ${CMAKE_CURRENT_LIST_DIR}/scale.cpp)
vakor_bench(bench_syscalls ${CMAKE_CURRENT_LIST_DIR}/syscalls.cpp)
vakor_bench(bench_trace_cost ${CMAKE_CURRENT_LIST_DIR}/trace_cost.cpp)
vakor_bench(bench_reply_length ${CMAKE_CURRENT_LIST_DIR}/reply_length.cpp)
if(TARGET vakor_nettest)  # network ports through ser2net
  vakor_bench(bench_net ${CMAKE_CURRENT_LIST_DIR}/net.cpp)
  target_link_libraries(bench_net PRIVATE vakor_nettest)
  target_link_libraries(bench_alloc PRIVATE vakor_nettest)
  target_link_libraries(bench_syscalls PRIVATE vakor_nettest)  # its network row
  target_compile_definitions(bench_syscalls PRIVATE VAKOR_BENCH_NET)
endif()

# Everything scripts/bench runs, bench_read_gap included when it is defined in this directory.
add_custom_target(bench_programs DEPENDS ${VAKOR_BENCH_PROGRAMS})
# The Python rows (python_overhead.py) run against vakor-sim.
if(TARGET vakor-sim)
  add_dependencies(bench_programs vakor-sim)
endif()
function(vakor_bench_add_read_gap)
  if(TARGET bench_read_gap)
    add_dependencies(bench_programs bench_read_gap)
  endif()
endfunction()
cmake_language(DEFER CALL vakor_bench_add_read_gap)
