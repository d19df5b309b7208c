# The program: DIVadir.exe on Windows (window subsystem), divadir on Linux.
# The runtime archive is linked in through divadir_runtime_archive_data, the
# icon through the resource script made by cmake/RuntimeArchive.cmake.
add_executable(divadir ${PROJECT_SOURCE_DIR}/src/app/divadir_main.cpp ${DIVADIR_PROGRAM_RESOURCES})
target_link_libraries(divadir PRIVATE divadir_runtime_archive_data divadir_app divadir_update)
set_target_properties(divadir PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(WIN32)
  set_target_properties(divadir PROPERTIES OUTPUT_NAME DIVadir WIN32_EXECUTABLE TRUE)
endif()
# Tests start it (tests/app on Linux, tests/windows under Wine).
set_property(GLOBAL APPEND PROPERTY DIVADIR_TEST_PROGRAMS divadir)
