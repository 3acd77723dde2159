# Stand-in for the updater, the assist tool and the browser; the same program with the
# version resources of old and new Internet Explorer for the browser-kind table.
br_add_helper(follow_up_recorder ${CMAKE_CURRENT_LIST_DIR}/follow_up_recorder.cpp)
br_add_helper(follow_up_ie6 ${CMAKE_CURRENT_LIST_DIR}/follow_up_recorder.cpp
              ${CMAKE_CURRENT_LIST_DIR}/follow_up_ie6.rc)
br_add_helper(follow_up_ie8 ${CMAKE_CURRENT_LIST_DIR}/follow_up_recorder.cpp
              ${CMAKE_CURRENT_LIST_DIR}/follow_up_ie8.rc)
# The probe carries the reporter's resources, whose string table names the report URL.
br_add_helper(follow_up_probe ${CMAKE_CURRENT_LIST_DIR}/follow_up_probe.cpp ${BR_RC})
br_add_helper(follow_up_root ${CMAKE_CURRENT_LIST_DIR}/follow_up_root.cpp)
foreach(t protocol_follow_up_updater_test protocol_follow_up_browser_test protocol_assist_tool_test)
  if(TARGET ${t})
    add_dependencies(${t} follow_up_recorder follow_up_ie6 follow_up_ie8)
    # The recorder is a console program: started from a window program, Wine gives it a
    # console window of its own, which takes the foreground.
    set_property(TEST ${t} APPEND PROPERTY RESOURCE_LOCK desktop_focus)
  endif()
endforeach()

# Keys, certificates and signed copies of the recorder, made fresh for each run. The
# revoked signer's CRL is served by the assist-tool test on the build's assist port.
string(REGEX REPLACE "^https?://" "" br_assist_host_port "${BR_ASSIST_HOST}")
if(br_assist_host_port MATCHES ":([0-9]+)$")
  set(br_assist_port ${CMAKE_MATCH_1})
else()
  set(br_assist_port 8080)
endif()
add_test(NAME protocol_follow_up_signing
         COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/follow_up_sign.py ${BR_TEST_BIN_DIR}
                 ${BR_PUBLISHER_NAME} http://127.0.0.1:${br_assist_port}/)
set_tests_properties(protocol_follow_up_signing PROPERTIES FIXTURES_SETUP follow_up_signed
                     TIMEOUT 120)
if(TEST protocol_assist_tool_test)
  # It serves the downloads on the build's assist port, which the report server uses too.
  set_tests_properties(protocol_assist_tool_test PROPERTIES FIXTURES_REQUIRED follow_up_signed)
  set_property(TEST protocol_assist_tool_test APPEND PROPERTY RESOURCE_LOCK report_server_port)
endif()

# The actions against the reference report server: its answer offers them, its
# download port serves the tool.
add_test(NAME protocol_follow_up_served COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/follow_up_served.py)
set_tests_properties(protocol_follow_up_served PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600
                     FIXTURES_REQUIRED follow_up_signed RESOURCE_LOCK report_server_port)
