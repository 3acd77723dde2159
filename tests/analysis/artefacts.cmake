# Helper programs of the dump and crash-artefact tests.
br_add_helper(crash_artefacts_victim ${CMAKE_CURRENT_LIST_DIR}/crash_artefacts_victim.cpp)
br_add_helper(crash_artefacts_probe ${CMAKE_CURRENT_LIST_DIR}/crash_artefacts_probe.cpp)
