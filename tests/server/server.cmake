# The reference report server's own tests. Those on a port of their own (--port 0)
# run in parallel; those on the build's report port take the lock the end-to-end tests
# share.
foreach(name storage bad_input rules faults assist hostile_client slow_clients durability postgres tls)
  add_test(NAME server_${name} COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/${name}_test.py)
  set_tests_properties(server_${name} PROPERTIES ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}"
                       TIMEOUT 600)
endforeach()
add_test(NAME server_page COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/page_test.py)
set_tests_properties(server_page PROPERTIES ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}"
                     TIMEOUT 300 RESOURCE_LOCK report_server_port)
