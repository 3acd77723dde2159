# The writer reads its own process's command line and works at start and exit, so the
# tests drive it through a helper program they copy under a name per case.
br_add_helper(log_helper ${CMAKE_CURRENT_LIST_DIR}/log_helper.cpp)
br_add_helper(log_helper_off ${CMAKE_CURRENT_LIST_DIR}/log_helper.cpp)
target_compile_definitions(log_helper_off PRIVATE BR_HELPER_NO_LOG)
add_dependencies(logging_log_writer_test log_helper log_helper_off)

# The viewer against a log file made by an independent encoder.
add_test(NAME logging_zlgview COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/zlgview_test.py)
set_tests_properties(logging_zlgview PROPERTIES ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}"
                     TIMEOUT 600)
if(TARGET zlgview)
  add_dependencies(logging_log_writer_test zlgview)
endif()
