# Encodings checked against Python's standard library and OpenSSL from the Linux side.
br_add_helper(codec_tool ${CMAKE_CURRENT_LIST_DIR}/codec_tool.cpp)
add_test(NAME encoding_codec_reference COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/codec_reference.py)
set_tests_properties(encoding_codec_reference PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600)
