# divadir-audio-server: the local SRT relay (tools/audio-server) that plays
# the audio server in end-to-end tests and the local demo. It is not part of
# the product, so it links the system libsrt directly. Linux only.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SRT REQUIRED IMPORTED_TARGET GLOBAL srt)

  add_executable(divadir-audio-server
    ${PROJECT_SOURCE_DIR}/tools/audio-server/audio_server_main.cpp
    ${PROJECT_SOURCE_DIR}/tools/audio-server/relay.cpp)
  target_link_libraries(divadir-audio-server PRIVATE PkgConfig::SRT Threads::Threads)
  set_target_properties(divadir-audio-server PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

  # Test executables are built after the relay, and find it by this path
  # (passed to divadir_testsupport as DIVADIR_AUDIO_SERVER_BIN in Tests.cmake).
  set_property(GLOBAL APPEND PROPERTY DIVADIR_TEST_PROGRAMS divadir-audio-server)
  set(DIVADIR_AUDIO_SERVER_BIN "$<TARGET_FILE:divadir-audio-server>" CACHE INTERNAL
      "Path of the SRT relay that end-to-end tests start")
endif()
