# The hostile host of the robustness tests: crashes for real after misleading the
# reporter in the way the test names.
br_add_helper(hostile_host ${CMAKE_CURRENT_LIST_DIR}/hostile_host.cpp)
target_link_libraries(hostile_host PRIVATE br_host)
target_compile_options(hostile_host PRIVATE -fno-optimize-sibling-calls -fno-inline-functions)
