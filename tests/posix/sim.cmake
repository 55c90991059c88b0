# SPDX-License-Identifier: MIT
# The test device (tools/sim) on pseudo-terminals, its script file, and the vakor-sim program.
if(TARGET vakor_sim_device AND TARGET vakor-sim)
  vakor_test_program(vakor_sim_tests PREFIX "sim."
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_device.cpp ${CMAKE_CURRENT_LIST_DIR}/sim_script.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sim_program.cpp
    LIBRARIES vakor_sim_script)
  target_compile_definitions(vakor_sim_tests PRIVATE VAKOR_SIM_PATH="$<TARGET_FILE:vakor-sim>")
  add_dependencies(vakor_sim_tests vakor-sim)
endif()
