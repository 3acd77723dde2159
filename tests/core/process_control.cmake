# Stand-in host for the release, terminate and restart tests.
br_add_helper(process_control_victim ${CMAKE_CURRENT_LIST_DIR}/process_control_victim.cpp)
