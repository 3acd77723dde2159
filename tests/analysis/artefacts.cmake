# Helper programs of the dump and crash-artefact tests.
br_add_helper(crash_artefacts_victim ${CMAKE_CURRENT_LIST_DIR}/crash_artefacts_victim.cpp)
br_add_helper(crash_artefacts_probe ${CMAKE_CURRENT_LIST_DIR}/crash_artefacts_probe.cpp)
# winedbg as an independent reader of the dumps the dump test writes.
add_test(NAME analysis_dump_winedbg COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/dump_winedbg.py)
set_tests_properties(analysis_dump_winedbg PROPERTIES ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600)
# The winedbg check finds the dump test's folder by what appeared in the temporary
# folder during its run, so the two must not run at the same time.
set_tests_properties(analysis_dump_test analysis_dump_winedbg PROPERTIES RESOURCE_LOCK br_dump_test_temp)
# Its silent runs of BugReport.exe send their first report to the build's report port;
# a report server another test has started there would answer with its own rules.
set_tests_properties(analysis_crash_artefacts_test PROPERTIES RESOURCE_LOCK report_server_port)
