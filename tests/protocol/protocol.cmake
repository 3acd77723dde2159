# The protocol tests lay crash records out with the host library's layout code.
foreach(t protocol_cmd3_report_test protocol_cmd4_upload_test protocol_cmd5_report_test
          protocol_http_transport_test protocol_server_config_test
          protocol_outbox_test)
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
           COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/silent_report_test.py ${case})
  set_tests_properties(protocol_silent_${part} PROPERTIES ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}"
                       TIMEOUT 600 RESOURCE_LOCK report_server_port)
endforeach()

# Detail upload and user-action report from a probe that carries the reporter's strings.
br_add_helper(report_message_probe ${CMAKE_CURRENT_LIST_DIR}/report_message_probe.cpp
              ${CMAKE_SOURCE_DIR}/src/resources/bugreport.rc)
target_link_libraries(report_message_probe PRIVATE br_host ws2_32)
target_include_directories(report_message_probe PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_test(NAME protocol_user_messages COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/user_messages_test.py)
set_tests_properties(protocol_user_messages PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}"
                     TIMEOUT 300 RESOURCE_LOCK report_server_port)

# The reporter once more, built with https:// hosts on the build's ports, for the
# silent report over TLS (tls_report_test.py). Only the protocol layer and the
# resources see the hosts, so only they are built again. It goes by a name of its own,
# so its log file holds only its runs.
set(BR_TLS_HOST 127.0.0.1)
foreach(kind REPORT STAT ASSIST)
  string(REGEX REPLACE "^https?://" "" hp "${BR_${kind}_HOST}")
  if(hp MATCHES ":([0-9]+)$")
    set(br_tls_${kind}_port ${CMAKE_MATCH_1})
  else()
    set(br_tls_${kind}_port 8080)
  endif()
endforeach()
set(br_tls_dir ${CMAKE_BINARY_DIR}/generated_tls)
br_deployment_header(${br_tls_dir} "https://${BR_TLS_HOST}:${br_tls_REPORT_port}"
                     "https://${BR_TLS_HOST}:${br_tls_STAT_port}"
                     "https://${BR_TLS_HOST}:${br_tls_ASSIST_port}")
file(GLOB br_protocol_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/protocol/*.cpp)
add_library(br_protocol_tls STATIC EXCLUDE_FROM_ALL ${br_protocol_srcs})
target_include_directories(br_protocol_tls BEFORE PRIVATE ${br_tls_dir})
target_link_libraries(br_protocol_tls PUBLIC tinyxml zlib_static)
add_executable(BugReportTls WIN32 ${CMAKE_SOURCE_DIR}/src/app/main.cpp ${BR_RC})
target_include_directories(BugReportTls BEFORE PRIVATE ${br_tls_dir})
target_link_options(BugReportTls PRIVATE -municode)
set(br_tls_libs ${BR_LIBS})
list(TRANSFORM br_tls_libs REPLACE "^br_protocol$" br_protocol_tls)
target_link_libraries(BugReportTls PRIVATE ${br_tls_libs} tinyxml zlib_static ${BR_SYSTEM_LIBS})
add_test(NAME protocol_tls_report COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tls_report_test.py)
set_tests_properties(protocol_tls_report PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR};BR_TLS_HOST=${BR_TLS_HOST}"
                     TIMEOUT 600 RESOURCE_LOCK report_server_port)

# The outbox end to end: the reference server's fault modes, later delivery by the next
# crash and by the host's start-up call, and reporters ended in the middle of a send.
br_add_helper(outbox_probe ${CMAKE_CURRENT_LIST_DIR}/outbox_probe.cpp)
target_link_libraries(outbox_probe PRIVATE br_host)
add_test(NAME protocol_outbox_e2e COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/outbox_e2e_test.py)
set_tests_properties(protocol_outbox_e2e PROPERTIES ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}"
                     TIMEOUT 900 RESOURCE_LOCK report_server_port)

# The outbox with the dialog: Cancel keeps nothing, OK keeps what waits, an updater
# that ends the reporter at once does not lose the upload.
br_add_helper(outbox_updater_kill ${CMAKE_CURRENT_LIST_DIR}/outbox_updater_kill.cpp)
add_test(NAME protocol_outbox_dialog COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/outbox_dialog_test.py)
# The dialogs it shows take the foreground.
set_tests_properties(protocol_outbox_dialog PROPERTIES ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}"
                     TIMEOUT 900 RESOURCE_LOCK "report_server_port;desktop_focus")
