# The capture tests crash testhost.exe into copies of the real reporter.
if(TARGET e2e_capture_test)
  target_link_libraries(e2e_capture_test PRIVATE dbghelp)
  add_dependencies(e2e_capture_test testhost BugReport zlgview)
endif()
