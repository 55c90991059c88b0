# The POSIX layer itself, on pseudo-terminals.
add_executable(vakor_layer_tests
  ${CMAKE_CURRENT_LIST_DIR}/test_layer_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_layer_handles.cpp
)
foreach(part test_layer_transfers)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${part}.cpp)
    target_sources(vakor_layer_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/${part}.cpp)
  endif()
endforeach()
target_link_libraries(vakor_layer_tests PRIVATE vakor_internal GTest::gtest_main)
vakor_warnings(vakor_layer_tests)
gtest_discover_tests(vakor_layer_tests TEST_PREFIX "posix." DISCOVERY_TIMEOUT 60)
