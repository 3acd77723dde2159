# Every tests/<subsystem>/*_test.cpp becomes its own test program, run by ctest through
# the Wine wrapper. A folder may add helper programs in tests/<subsystem>/*.cmake.
enable_testing()
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

file(GLOB BR_TEST_SUPPORT_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(br_test_support STATIC ${BR_TEST_SUPPORT_SRCS})
target_link_libraries(br_test_support PUBLIC gtest br_all)
target_include_directories(br_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)

# Test programs find the reporter, the sample host and their helpers beside themselves.
set(BR_TEST_BIN_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# br_add_test(<name> <sources...>): one GoogleTest program under Wine.
function(br_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE br_test_support)
  target_link_options(${name} PRIVATE -municode)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BR_TEST_BIN_DIR})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${BR_TEST_BIN_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
                       ENVIRONMENT "BR_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# br_add_helper(<name> <sources...>): a helper program (console, wmain) the tests start.
# It may use the test support's functions; its own wmain is the one linked.
function(br_add_helper name)
  add_executable(${name} ${ARGN})
  target_link_options(${name} PRIVATE -municode)
  target_link_libraries(${name} PRIVATE br_all br_test_support)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BR_TEST_BIN_DIR})
endfunction()

file(GLOB BR_TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${BR_TEST_DIRS})
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(sub ${dir} NAME)
  if(sub STREQUAL "support")
    continue()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    br_add_test(${sub}_${name} ${src})
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS ${dir}/*.cmake)
  foreach(extra ${extras})
    include(${extra})
  endforeach()
endforeach()
