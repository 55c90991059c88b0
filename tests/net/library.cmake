# SPDX-License-Identifier: MIT
# The library on ports behind a network device server: ser2net, the relay and the hostile
# server (tools/nettest), through the public interface. Cases skip, saying so, where ser2net
# is not installed.
if(TARGET vakor_nettest AND TARGET VakorDLL AND TARGET vakor_sim_device)
  vakor_test_program(vakor_net_library_tests PREFIX "net.library." TIMEOUT 60 LABELS net
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_ports.cpp
    LIBRARIES VakorDLL vakor_nettest vakor_sim_script)
  target_include_directories(vakor_net_library_tests PRIVATE ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/tests/posix)  # reply_ends.hpp
endif()
