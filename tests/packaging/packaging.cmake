# Archives of the ZIP writer opened by independent readers from the Linux side.
br_add_helper(zip_tool ${CMAKE_CURRENT_LIST_DIR}/zip_tool.cpp)
add_test(NAME packaging_zip_reference COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/zip_reference.py)
set_tests_properties(packaging_zip_reference PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600)

# The detail package test lays records out with the host library and calls the
# sample DLL's log-collection routine.
target_link_libraries(packaging_detail_package_test PRIVATE br_host)
add_dependencies(packaging_detail_package_test testhost_crash)

# File manifests of arranged folder trees read back by a reader of the test's own.
br_add_helper(manifest_tool ${CMAKE_CURRENT_LIST_DIR}/manifest_tool.cpp)
add_test(NAME packaging_manifest_check COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/manifest_check.py)
set_tests_properties(packaging_manifest_check PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600)

# Real crashes of the sample host, packed by a stand-in reporter and opened by
# zipfile, unzip and the log viewer. The host is the main client (an "Nuvo.exe"
# copy), whose log file and working copy every such run shares.
br_add_helper(detail_probe ${CMAKE_CURRENT_LIST_DIR}/detail_probe.cpp)
add_test(NAME packaging_detail_crash COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/detail_crash.py)
set_tests_properties(packaging_detail_crash PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600
                     RESOURCE_LOCK nuvo_host_log)
