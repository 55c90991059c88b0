# The test device (tools/sim) on pseudo-terminals, its script file, and the vakor-sim program.
if(TARGET vakor_sim_device AND TARGET vakor-sim)
  add_executable(vakor_sim_tests
    ${CMAKE_CURRENT_LIST_DIR}/sim_device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sim_script.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sim_program.cpp
  )
  target_link_libraries(vakor_sim_tests PRIVATE vakor_sim_script GTest::gtest_main)
  target_include_directories(vakor_sim_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(vakor_sim_tests PRIVATE VAKOR_SIM_PATH="$<TARGET_FILE:vakor-sim>")
  add_dependencies(vakor_sim_tests vakor-sim)
  vakor_warnings(vakor_sim_tests)
  gtest_discover_tests(vakor_sim_tests TEST_PREFIX "sim." DISCOVERY_TIMEOUT 30)
endif()
