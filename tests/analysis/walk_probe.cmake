# The stand-in reporter the end-to-end walk tests hand to testhost.
br_add_helper(walk_probe ${CMAKE_CURRENT_LIST_DIR}/walk_probe.cpp)
