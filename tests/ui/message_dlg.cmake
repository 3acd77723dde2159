# The progress window's test shows the dialog from its own resources: the template,
# icon and strip, and the string table the dialog reads its texts from.
target_sources(ui_message_dlg_test PRIVATE ${CMAKE_SOURCE_DIR}/src/resources/bugreport.rc)
# The run test crashes the sample host under the real reporter.
add_dependencies(ui_message_dlg_run_test BugReport testhost)
# Both show windows on the shared test display; the tests that type into or read the
# pixels of a window of their own must not have one of these raised over it.
set_tests_properties(ui_message_dlg_test ui_message_dlg_run_test PROPERTIES RESOURCE_LOCK desktop_focus)
