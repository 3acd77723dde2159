# The protocol tests lay crash records out with the host library's layout code.
foreach(t protocol_cmd3_report_test protocol_cmd4_upload_test protocol_cmd5_report_test
          protocol_http_transport_test protocol_server_config_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE br_host ws2_32)
  endif()
endforeach()

# The silent run against the reference server on the build's report port.
br_add_helper(crash_run ${CMAKE_CURRENT_LIST_DIR}/crash_run.cpp)
br_add_helper(os_version_probe ${CMAKE_CURRENT_LIST_DIR}/os_version_probe.cpp)
# Two programs, the server faults on their own, so that neither runs for minutes.
foreach(part report faults)
  if(part STREQUAL "report")
    set(case SilentReport.test_first_report_details_and_full_dump_of_the_next_crash)
  else()
    set(case SilentReport.test_server_faults_end_in_time_and_restart_the_host)
  endif()
  add_test(NAME protocol_silent_${part}
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/silent_report_test.py ${case})
  set_tests_properties(protocol_silent_${part} PROPERTIES ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}"
                       TIMEOUT 600 RESOURCE_LOCK report_server_port)
endforeach()

# Detail upload and user-action report from a probe that carries the reporter's strings.
br_add_helper(report_message_probe ${CMAKE_CURRENT_LIST_DIR}/report_message_probe.cpp
              ${CMAKE_SOURCE_DIR}/src/resources/bugreport.rc)
target_link_libraries(report_message_probe PRIVATE br_host ws2_32)
target_include_directories(report_message_probe PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_test(NAME protocol_user_messages COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/user_messages_test.py)
set_tests_properties(protocol_user_messages PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}"
                     TIMEOUT 300 RESOURCE_LOCK report_server_port)
