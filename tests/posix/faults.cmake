# Fault tests of the whole library on pseudo-terminals: lines that hang up, flood or stop
# reading, closes from another thread, stale handles, many ports on many threads. They link
# the static library (core + POSIX layer) to reach the write bound's formula as well.
if(TARGET vakor_internal AND TARGET vakor_sim_device)
  add_executable(vakor_fault_tests
    ${CMAKE_CURRENT_LIST_DIR}/fault_lines.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_close.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_threads.cpp
  )
  target_link_libraries(vakor_fault_tests PRIVATE vakor_internal vakor_sim_device GTest::gtest_main)
  vakor_warnings(vakor_fault_tests)
  gtest_discover_tests(vakor_fault_tests TEST_PREFIX "faults." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)

  # The soak runs take about a minute: only in the full run, and labelled so that they can
  # be left out (ctest -LE soak).
  if(VAKOR_FULL_TESTS)
    add_executable(vakor_soak_tests ${CMAKE_CURRENT_LIST_DIR}/fault_soak.cpp)
    target_link_libraries(vakor_soak_tests PRIVATE vakor_internal vakor_sim_device GTest::gtest_main)
    vakor_warnings(vakor_soak_tests)
    gtest_discover_tests(vakor_soak_tests TEST_PREFIX "faults.soak." DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT 300 LABELS soak)
  endif()
endif()
