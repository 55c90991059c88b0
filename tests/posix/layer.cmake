# SPDX-License-Identifier: MIT
# The POSIX layer itself, on pseudo-terminals.
vakor_test_program(vakor_layer_tests PREFIX "posix."
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_layer_open.cpp ${CMAKE_CURRENT_LIST_DIR}/test_layer_handles.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_layer_transfers.cpp ${CMAKE_CURRENT_LIST_DIR}/test_layer_drivers.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_layer_reasons.cpp
  LIBRARIES vakor_internal)
