# SPDX-License-Identifier: MIT
# The vakor command-line tool against the vakor-sim program, and scripts/demo.
if(TARGET vakor AND TARGET vakor-sim)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # One test per case of tools_cli.py: what vakor prints and returns for each outcome.
  set(vakor_cli_cases
    pass_ok pass_no_data pass_script_data pass_lower_case pass_odd_length pass_too_long pass_longest
    pass_status pass_bad_check pass_bad_length pass_pause pass_long_reply pass_silent
    pass_space trace_failed_reply trace_send_recv pass_repeat pass_repeat_failures pass_repeat_interval pass_repeat_interrupt pass_repeat_outage
    send_recv send_recv_max send_one_byte recv_one_byte send_bad_packet recv_silent
    get_baud get_frame get_frame_one_and_a_half get_timeout get_default_timeout get_wrong_case
    set_frame set_timeout_wraps set_bad_frame set_readings trace_switch
    missing_port port_in_use bad_port_name refused_line_settings network_hints
    version help help_pass help_send help_recv help_get help_set help_version
    no_command unknown_command missing_arguments too_many_arguments unknown_option
    option_without_value flag_with_value option_of_another_command bad_baud zero_baud bad_frame
    bad_frame_stop_bits timeout_too_big repeat_zero progress_without_repeat interval_without_repeat
    interval_not_a_number interval_too_big unknown_short_option ports_flag_with_value send_not_hex
    send_odd_digits send_split_byte max_without_recv max_too_big help_unknown_command
    help_ports help_scan scan_without_hex scan_bad_baud scan_bad_frame scan_too_long ports_argument
  )
  foreach(name IN LISTS vakor_cli_cases)
    add_test(NAME tools.cli.${name}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tools_cli.py
                     $<TARGET_FILE:vakor> $<TARGET_FILE:vakor-sim> ${name})
    set_tests_properties(tools.cli.${name} PROPERTIES TIMEOUT 60)
  endforeach()

  # vakor ports on made-up sysfs trees and directories of links, and on this machine (read
  # only); vakor scan against simulators that answer at their own rate only.
  # The port mapping's names in the list, and ports --check.
  foreach(name ports_tree ports_defaults ports_json_not_utf8 ports_machine ports_mapping ports_mapping_json ports_mapping_serial ports_mapping_beside scan scan_status scan_nothing scan_not_root scan_progress scan_interrupt)
    add_test(NAME tools.ports.${name}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tools_ports.py
                     $<TARGET_FILE:vakor> $<TARGET_FILE:vakor-sim> ${name})
    set_tests_properties(tools.ports.${name} PROPERTIES TIMEOUT 120)
  endforeach()

  # scripts/demo from a clean build directory of its own: slow (a whole build), so only in
  # the full run.
  if(VAKOR_FULL_TESTS)
    add_test(NAME tools.demo
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tools_demo.py ${PROJECT_SOURCE_DIR}
                     ${CMAKE_CURRENT_BINARY_DIR}/tools-demo)
    set_tests_properties(tools.demo PROPERTIES TIMEOUT 900)
  endif()
endif()
