# A second build of DIVadir.exe that differs from the first only in its
# build number (one more), for the self-update test: the update site offers
# it and the program must install it over itself. Only the file that holds
# the build number is compiled again, against build settings of its own; its
# object comes before the update library on the link line, so the library's
# copy of that file is never taken.
set(_next_number ${DIVADIR_BUILD_NUMBER})
math(EXPR DIVADIR_BUILD_NUMBER "${DIVADIR_BUILD_NUMBER} + 1")
set(DIVADIR_NEXT_BUILD_NUMBER ${DIVADIR_BUILD_NUMBER})
configure_file(${PROJECT_SOURCE_DIR}/src/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated-next/divadir/build_settings.h @ONLY)
set(DIVADIR_BUILD_NUMBER ${_next_number})

add_executable(divadir-next ${PROJECT_SOURCE_DIR}/src/app/divadir_main.cpp
                            ${PROJECT_SOURCE_DIR}/src/update/release.cpp ${DIVADIR_PROGRAM_RESOURCES})
target_include_directories(divadir-next BEFORE PRIVATE ${CMAKE_BINARY_DIR}/generated-next)
target_link_libraries(divadir-next PRIVATE divadir_runtime_archive_data divadir_app divadir_update)
set_target_properties(divadir-next PROPERTIES OUTPUT_NAME DIVadir WIN32_EXECUTABLE TRUE
                                              RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/next)
add_dependencies(DIVadirTests divadir-next)
target_compile_definitions(DIVadirTests PRIVATE DIVADIR_NEXT_PROGRAM="${CMAKE_BINARY_DIR}/bin/next/DIVadir.exe"
                                                DIVADIR_NEXT_BUILD_NUMBER=${DIVADIR_NEXT_BUILD_NUMBER})
