# The stand-in reporter the end-to-end tests start from testhost.exe.
br_add_helper(record_probe ${CMAKE_CURRENT_LIST_DIR}/record_probe.cpp)
target_link_libraries(record_probe PRIVATE br_host)
if(TARGET e2e_crash_report_test)
  add_dependencies(e2e_crash_report_test testhost record_probe BugReport)
  if(TARGET zlgview)
    add_dependencies(e2e_crash_report_test zlgview)
  endif()
endif()
