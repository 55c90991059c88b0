# The test device (tools/sim) on pseudo-terminals, its script file, and the vakor-sim program.
if(TARGET vakor_sim_device)
  add_executable(vakor_sim_tests
    ${CMAKE_CURRENT_LIST_DIR}/sim_device.cpp
  )
  target_link_libraries(vakor_sim_tests PRIVATE vakor_sim_device GTest::gtest_main)
  target_include_directories(vakor_sim_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  vakor_warnings(vakor_sim_tests)
  gtest_discover_tests(vakor_sim_tests TEST_PREFIX "sim." DISCOVERY_TIMEOUT 30)
endif()
