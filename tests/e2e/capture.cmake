# The capture tests crash testhost.exe into copies of the real reporter.
if(TARGET e2e_capture_test)
  target_link_libraries(e2e_capture_test PRIVATE dbghelp)
  add_dependencies(e2e_capture_test testhost BugReport zlgview)
  # The full-dump crashes show the progress window and the report dialog, which take
  # the foreground from a test that types into a window of its own.
  set_tests_properties(e2e_capture_test PROPERTIES RESOURCE_LOCK desktop_focus)
endif()
