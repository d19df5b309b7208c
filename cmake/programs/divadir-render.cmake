# divadir-render: draws the operator window, the settings window, a level
# meter or the LCD panel into a PNG file with the program's own painting code
# (Cairo on Linux, GDI on Windows). A console program on both platforms.
add_executable(divadir-render ${PROJECT_SOURCE_DIR}/src/ui/render_main.cpp)
target_link_libraries(divadir-render PRIVATE divadir_ui)
set_target_properties(divadir-render PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(WIN32)
  # wmain: the arguments arrive as UTF-16 and are turned into UTF-8.
  target_link_options(divadir-render PRIVATE -municode)
endif()
