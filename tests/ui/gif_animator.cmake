# The animator's fixtures: one resource-only DLL per test GIF, each holding it as
# "GIF" 134 (language 2052), as the reporter holds its strip.
foreach(gif colours single no_delay long_frame broken)
  set(rc ${CMAKE_BINARY_DIR}/generated/gif_fixture_${gif}.rc)
  file(WRITE ${rc}.in "LANGUAGE 4, 2\n134 GIF \"${CMAKE_CURRENT_LIST_DIR}/gif/${gif}.gif\"\n")
  configure_file(${rc}.in ${rc} COPYONLY)
  add_library(gif_fixture_${gif} MODULE ${rc})
  set_target_properties(gif_fixture_${gif} PROPERTIES PREFIX "" LINKER_LANGUAGE CXX
                        LIBRARY_OUTPUT_DIRECTORY ${BR_TEST_BIN_DIR})
  target_link_options(gif_fixture_${gif} PRIVATE -nostdlib -Wl,--entry=0)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gif/${gif}.gif)
  add_dependencies(ui_gif_animator_test gif_fixture_${gif})
endforeach()
add_dependencies(ui_gif_animator_test BugReport)
set_tests_properties(ui_gif_animator_test PROPERTIES RESOURCE_LOCK desktop_focus)
