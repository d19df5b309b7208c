# divadir-cli: the headless runner over the same engine (Linux and Windows).
add_executable(divadir-cli ${PROJECT_SOURCE_DIR}/src/app/cli_main.cpp)
target_link_libraries(divadir-cli PRIVATE divadir_app)
set_target_properties(divadir-cli PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set_property(GLOBAL APPEND PROPERTY DIVADIR_TEST_PROGRAMS divadir-cli)
if(WIN32)
  # wmain: the arguments arrive as UTF-16 and are turned into UTF-8.
  target_link_options(divadir-cli PRIVATE -municode)
else()
  # The runner shares the app library with the window programs but draws
  # nothing: it must not need the drawing libraries on a headless machine.
  target_link_options(divadir-cli PRIVATE -Wl,--as-needed)
endif()
