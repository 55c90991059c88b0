# SPDX-License-Identifier: MIT
# The network test tools' own tests: the Telnet decoder, the relay, the hostile server, the
# ser2net fixture and the vakor-nettest program. The ser2net cases skip, saying so, where
# ser2net is not installed (scripts/deps net installs it).
if(TARGET vakor_nettest AND TARGET vakor-nettest)
  vakor_test_program(vakor_nettest_tests PREFIX "nettest."
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools_telnet.cpp ${CMAKE_CURRENT_LIST_DIR}/tools_relay.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tools_hostile.cpp ${CMAKE_CURRENT_LIST_DIR}/tools_ser2net.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tools_program.cpp
    LIBRARIES vakor_nettest vakor_sim_device
    TIMEOUT 60 LABELS net)
  target_compile_definitions(vakor_nettest_tests PRIVATE VAKOR_NETTEST_PATH="$<TARGET_FILE:vakor-nettest>")
  add_dependencies(vakor_nettest_tests vakor-nettest)
endif()
