# Archives of the ZIP writer opened by independent readers from the Linux side.
br_add_helper(zip_tool ${CMAKE_CURRENT_LIST_DIR}/zip_tool.cpp)
add_test(NAME packaging_zip_reference COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/zip_reference.py)
set_tests_properties(packaging_zip_reference PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600)
