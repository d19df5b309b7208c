# divadir-update-site: the local HTTPS update site (tools/update-site) that
# plays the update site in tests and demos. Not part of the product: it
# serves with the tests' own HTTPS server (tests/support) and a certificate
# authority that only tests trust. Linux only; the Windows tests start the
# Linux build of it through Wine.
if(NOT WIN32)
  add_executable(divadir-update-site
    ${PROJECT_SOURCE_DIR}/tools/update-site/update_site_main.cpp
    ${PROJECT_SOURCE_DIR}/tools/update-site/site.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/https_server.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/https_server_openssl.cpp)
  target_include_directories(divadir-update-site PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tools/update-site)
  target_link_libraries(divadir-update-site PRIVATE divadir_platform divadir_json)
  set_target_properties(divadir-update-site PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

  set_property(GLOBAL APPEND PROPERTY DIVADIR_TEST_PROGRAMS divadir-update-site)
  set(DIVADIR_UPDATE_SITE_BIN "$<TARGET_FILE:divadir-update-site>" CACHE INTERNAL
      "Path of the local update site that tests start")
endif()
