# Programs that look texts up need the reporter's string-table resource in them.
br_add_helper(string_probe ${CMAKE_CURRENT_LIST_DIR}/string_probe.cpp
              ${CMAKE_SOURCE_DIR}/src/resources/bugreport.rc)
target_sources(i18n_string_table_test PRIVATE ${CMAKE_SOURCE_DIR}/src/resources/bugreport.rc)
# The override tests copy the probe into folders of their own.
add_dependencies(i18n_string_overrides_test string_probe BugReport)
