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
add_test(NAME protocol_silent_report COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/silent_report_test.py)
set_tests_properties(protocol_silent_report PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR};BR_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                     TIMEOUT 600 RESOURCE_LOCK report_server_port)
