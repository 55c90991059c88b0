# SPDX-License-Identifier: MIT
# The whole library through its public interface, on pseudo-terminals with the test device.
if(TARGET VakorDLL)
  # The shared library exports the interface's functions and nothing else.
  add_test(NAME library.exports_only_the_interface
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:VakorDLL>
                   -DHEADER=${PROJECT_SOURCE_DIR}/include/VakorDLL.h
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
  # Loading it runs nothing of the library's own: every global is constant-initialised.
  add_test(NAME library.runs_nothing_at_load
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:VakorDLL>
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_no_load_time_code.cmake)
  # dlopen'ed (as Python's ctypes loads it), a new thread's first failing calls allocate
  # nothing: its thread-local storage is static. Not under the sanitizers (their allocator).
  if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
    add_executable(vakor_dlopen_alloc ${CMAKE_CURRENT_LIST_DIR}/dlopen_alloc.cpp)
    target_link_libraries(vakor_dlopen_alloc PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
    vakor_warnings(vakor_dlopen_alloc)
    add_test(NAME library.dlopened_allocates_nothing_on_a_new_thread
             COMMAND ${CMAKE_COMMAND} -E env VAKOR_COM_DIR=${CMAKE_CURRENT_BINARY_DIR}
                     $<TARGET_FILE:vakor_dlopen_alloc> $<TARGET_FILE:VakorDLL>)
  endif()
endif()

if(TARGET VakorDLL AND TARGET vakor_sim_script)
  vakor_test_program(vakor_library_tests PREFIX "library." TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_transfer.cpp ${CMAKE_CURRENT_LIST_DIR}/library_pass_through.cpp
            ${CMAKE_CURRENT_LIST_DIR}/library_params.cpp
    LIBRARIES VakorDLL vakor_sim_device)
  # Mapped serial ports: the device killed and started again under the same handle.
  vakor_test_program(vakor_mapped_serial_tests PREFIX "library.mapped." TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapped_serial.cpp
    LIBRARIES VakorDLL vakor_sim_script)
  target_include_directories(vakor_mapped_serial_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)  # the pty's termios2
  # A mapping line's options (reply=length, gap=MS) on a mapped serial port.
  vakor_test_program(vakor_reply_length_tests PREFIX "mapped." TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_reply_length.cpp
    LIBRARIES VakorDLL vakor_sim_script)
endif()
