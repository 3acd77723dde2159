# File hashes against Python's hashlib on the same files.
br_add_helper(module_hash_probe ${CMAKE_CURRENT_LIST_DIR}/module_hash_probe.cpp)
add_test(NAME analysis_module_hash_vs_hashlib
         COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/module_hash_check.py)
set_tests_properties(analysis_module_hash_vs_hashlib PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600)
