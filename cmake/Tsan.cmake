# The ThreadSanitizer build of the concurrency tests (the tsan preset,
# build/tsan): the task sets, channels, rings and signals of base, the send
# control with both senders, the receive links, and the relay, all compiled
# with -fsanitize=thread. Only what those tests need is built:
#   cmake --build --preset tsan --target test_tsan divadir-audio-server
# scripts/checks/tsan.sh builds and runs it.
find_package(GTest REQUIRED)

set(_tsan_tests
  ${PROJECT_SOURCE_DIR}/tests/base/cancel_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/base/channel_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/base/spsc_ring_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/base/task_set_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/send/native_send_posix_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/send/ffmpeg_send_loop_posix_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/receive/receivers_posix_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/e2e/audio_server_test.cpp)
set(_tsan_support
  ${PROJECT_SOURCE_DIR}/tests/support/test_folder.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/test_folder_posix.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/tone.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/pulse_fixture.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/pulse_fixture_posix.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/relay_fixture_posix.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/process_usage_posix.cpp)

add_executable(test_tsan EXCLUDE_FROM_ALL ${_tsan_tests} ${_tsan_support})
target_include_directories(test_tsan PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(test_tsan PRIVATE divadir_send divadir_receive divadir_audio divadir_transport
                      divadir_core divadir_platform divadir_base PkgConfig::SRT GTest::gmock GTest::gtest_main)
target_compile_definitions(test_tsan PRIVATE
  DIVADIR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  DIVADIR_BINARY_DIR="${CMAKE_BINARY_DIR}"
  DIVADIR_AUDIO_SERVER_BIN="$<TARGET_FILE:divadir-audio-server>")
set_target_properties(test_tsan PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(test_tsan divadir-audio-server)
