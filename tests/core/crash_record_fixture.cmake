# A process that holds crafted crash records next to unreadable pages for the loader
# tests to read across process boundaries.
br_add_helper(crash_record_fixture ${CMAKE_CURRENT_LIST_DIR}/crash_record_fixture.cpp)
target_link_libraries(crash_record_fixture PRIVATE br_host)
target_include_directories(crash_record_fixture PRIVATE ${CMAKE_SOURCE_DIR}/tests)
if(TARGET core_bug_report_info_test)
  add_dependencies(core_bug_report_info_test crash_record_fixture)
endif()
