# Copies of these are started under names from the internet-cafe process table.
br_add_helper(netbar_helper ${CMAKE_CURRENT_LIST_DIR}/netbar_helper.cpp)
br_add_helper(netbar_helper_company ${CMAKE_CURRENT_LIST_DIR}/netbar_helper.cpp
              ${CMAKE_CURRENT_LIST_DIR}/netbar_helper_company.rc)
br_add_helper(netbar_helper_other ${CMAKE_CURRENT_LIST_DIR}/netbar_helper.cpp
              ${CMAKE_CURRENT_LIST_DIR}/netbar_helper_other.rc)
br_add_helper(netbar_helper_fallback ${CMAKE_CURRENT_LIST_DIR}/netbar_helper.cpp
              ${CMAKE_CURRENT_LIST_DIR}/netbar_helper_fallback.rc)
if(TARGET identity_netbar_detect_test)
  add_dependencies(identity_netbar_detect_test netbar_helper netbar_helper_company
                   netbar_helper_other netbar_helper_fallback)
endif()

# The machine identifier against Linux's own view of the machine.
br_add_helper(mid_probe ${CMAKE_CURRENT_LIST_DIR}/mid_probe.cpp)
add_test(NAME identity_mid_probe COMMAND ${BR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/mid_probe_check.py)
set_tests_properties(identity_mid_probe PROPERTIES
                     ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600)
