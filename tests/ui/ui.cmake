# The dialog tests run the real template 131, its icons and the string table.
foreach(t ui_report_dlg_test ui_file_list_test)
  target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/src/resources/bugreport.rc)
endforeach()
# Reads the clipboard from outside the test process.
br_add_helper(clipboard_probe ${CMAKE_CURRENT_LIST_DIR}/clipboard_probe.cpp)
add_dependencies(ui_file_list_test clipboard_probe)
add_dependencies(ui_report_dlg_test process_control_victim)
# They type on the keyboard and take the foreground: never two at once on one display.
set_tests_properties(ui_report_dlg_test ui_file_list_test PROPERTIES RESOURCE_LOCK desktop_focus)
# Drives the reporter's dialog from outside (end-to-end test, demo).
br_add_helper(dialog_remote ${CMAKE_CURRENT_LIST_DIR}/dialog_remote.cpp)
add_test(NAME ui_report_dialog_e2e COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/report_dialog_e2e.py)
set_tests_properties(ui_report_dialog_e2e PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR};BR_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                     TIMEOUT 600 RESOURCE_LOCK "report_server_port;desktop_focus")
target_sources(ui_icon_resources_test PRIVATE ${CMAKE_SOURCE_DIR}/src/resources/bugreport.rc)
