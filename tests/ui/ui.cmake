# The dialog tests run the real template 131, its icons and the string table.
foreach(t ui_report_dlg_test ui_file_list_test)
  target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/src/resources/bugreport.rc
                              ${CMAKE_SOURCE_DIR}/src/resources/report_dlg.rc)
endforeach()
# Reads the clipboard from outside the test process.
br_add_helper(clipboard_probe ${CMAKE_CURRENT_LIST_DIR}/clipboard_probe.cpp)
add_dependencies(ui_file_list_test clipboard_probe)
add_dependencies(ui_report_dlg_test process_control_victim)
# They type on the keyboard and take the foreground: never two at once on one display.
set_tests_properties(ui_report_dlg_test ui_file_list_test PROPERTIES RESOURCE_LOCK desktop_focus)
