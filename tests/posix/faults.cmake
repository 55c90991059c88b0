# SPDX-License-Identifier: MIT
# Fault tests of the whole library on pseudo-terminals: lines that hang up, flood or stop
# reading, closes from another thread, stale handles, many ports on many threads. They link
# the static library (core + POSIX layer) to reach the write bound's formula as well.
if(TARGET vakor_internal AND TARGET vakor_sim_device)
  vakor_test_program(vakor_fault_tests PREFIX "faults." TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_lines.cpp ${CMAKE_CURRENT_LIST_DIR}/fault_close.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fault_threads.cpp
    LIBRARIES vakor_internal vakor_sim_device)

  # The soak runs take about a minute: only in the full run, and labelled so that they can
  # be left out (ctest -LE soak).
  if(VAKOR_FULL_TESTS)
    vakor_test_program(vakor_soak_tests PREFIX "faults.soak." TIMEOUT 300 LABELS soak
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_soak.cpp
      LIBRARIES vakor_internal vakor_sim_device)
  endif()
endif()
