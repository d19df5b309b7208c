# Tests mirror src/: tests/<subsystem>/<unit>_test.cpp, plus tests/e2e (Linux)
# and tests/windows (Windows). Platform suffixes work as in Subsystems.cmake.
#
# Linux: one GoogleTest executable per folder, registered with CTest.
# Windows: one runner, DIVadirTests.exe, with every test that builds for
# Windows; scripts/test runs it under Wine.

if(WIN32)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(divadir_gtest_main gtest_main)
  set(divadir_gmock gmock)
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  set(divadir_gtest_main GTest::gtest_main)
  set(divadir_gmock GTest::gmock)
endif()

get_property(_subsystems GLOBAL PROPERTY DIVADIR_SUBSYSTEMS)
set(_all_libs)
foreach(s IN LISTS _subsystems)
  list(APPEND _all_libs divadir_${s})
endforeach()

# Shared test helpers (fixtures, tone analysis, temporary folders).
file(GLOB _support_all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
divadir_platform_filter(_support ${_support_all})
if(_support)
  add_library(divadir_testsupport STATIC ${_support})
  target_include_directories(divadir_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(divadir_testsupport PUBLIC ${_all_libs} ${divadir_gmock} ${divadir_gtest_main})
else()
  add_library(divadir_testsupport INTERFACE)
  target_include_directories(divadir_testsupport INTERFACE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(divadir_testsupport INTERFACE ${_all_libs} ${divadir_gmock} ${divadir_gtest_main})
endif()

# The SRT relay that end-to-end tests start (cmake/programs/audio_server.cmake).
if(DIVADIR_AUDIO_SERVER_BIN)
  target_compile_definitions(divadir_testsupport PUBLIC DIVADIR_AUDIO_SERVER_BIN="${DIVADIR_AUDIO_SERVER_BIN}")
endif()

# The local update site (cmake/programs/update_site.cmake). The Windows tests
# start the Linux build of it through Wine: the preset layout puts it here.
if(DIVADIR_UPDATE_SITE_BIN)
  target_compile_definitions(divadir_testsupport PUBLIC DIVADIR_UPDATE_SITE_BIN="${DIVADIR_UPDATE_SITE_BIN}")
endif()
if(WIN32)
  set(DIVADIR_HOST_UPDATE_SITE "${PROJECT_SOURCE_DIR}/build/linux/bin/divadir-update-site" CACHE FILEPATH
      "The Linux build's divadir-update-site, which the Windows tests start through Wine")
  target_compile_definitions(divadir_testsupport PUBLIC DIVADIR_HOST_UPDATE_SITE="${DIVADIR_HOST_UPDATE_SITE}")
endif()

# Paths the tests need at run time, known at build time.
set(DIVADIR_TEST_DEFINES
  DIVADIR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  DIVADIR_BINARY_DIR="${CMAKE_BINARY_DIR}")

if(WIN32)
  set(_win_tests)
  foreach(dir IN LISTS _subsystems ITEMS windows)
    file(GLOB _t CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*_test.cpp)
    divadir_platform_filter(_tf ${_t})
    list(APPEND _win_tests ${_tf})
  endforeach()
  if(_win_tests)
    add_executable(DIVadirTests ${_win_tests})
    target_link_libraries(DIVadirTests PRIVATE divadir_testsupport)
    target_compile_definitions(DIVadirTests PRIVATE ${DIVADIR_TEST_DEFINES})
    set_target_properties(DIVadirTests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    include(${PROJECT_SOURCE_DIR}/cmake/WindowsRuntimeTests.cmake)
    include(${PROJECT_SOURCE_DIR}/cmake/NextBuildTests.cmake)
  endif()
else()
  set(_window_tests)
  foreach(dir IN LISTS _subsystems ITEMS e2e fuzz)
    file(GLOB _t CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*_test.cpp)
    # The fuzz targets' bodies run over their checked-in inputs (cmake/Fuzz.cmake).
    if(dir STREQUAL "fuzz")
      file(GLOB _fuzz_targets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
      list(APPEND _t ${_fuzz_targets})
    endif()
    divadir_platform_filter(_tf ${_t})
    # The GTK window's tests drive the one display's pointer and keyboard:
    # they go into an executable of their own (below) that takes turns.
    set(_window_tf ${_tf})
    list(FILTER _window_tf INCLUDE REGEX "_gtk_test\\.cpp$")
    list(FILTER _tf EXCLUDE REGEX "_gtk_test\\.cpp$")
    list(APPEND _window_tests ${_window_tf})
    if(NOT _tf)
      continue()
    endif()
    set(exe test_${dir})
    add_executable(${exe} ${_tf})
    target_link_libraries(${exe} PRIVATE divadir_testsupport)
    target_compile_definitions(${exe} PRIVATE ${DIVADIR_TEST_DEFINES})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # End-to-end tests drive the relay with SRT callers of their own.
    if(dir STREQUAL "e2e" AND TARGET PkgConfig::SRT)
      target_link_libraries(${exe} PRIVATE PkgConfig::SRT)
    endif()
    # Programs the tests start (relay, cli) are built first.
    get_property(_test_programs GLOBAL PROPERTY DIVADIR_TEST_PROGRAMS)
    if(_test_programs)
      add_dependencies(${exe} ${_test_programs})
    endif()
    # Tests that play and record sound share the one PulseAudio daemon of the
    # run (its null sinks mix whatever is played into them), so they take
    # turns; everything else runs side by side.
    # libVLC's plugins leave allocations behind and are unloaded before the
    # leak check runs; only the slow unwinder walks out of them far enough
    # for the libVLC suppressions (cmake/lsan_suppressions.cpp) to match.
    set(_env)
    if(dir MATCHES "^(receive|e2e)$" AND DIVADIR_SANITIZE)
      set(_env ENVIRONMENT "LSAN_OPTIONS=fast_unwind_on_malloc=0")
    endif()
    if(dir MATCHES "^(audio|send|receive|e2e)$")
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600 RESOURCE_LOCK pulseaudio ${_env})
    else()
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
  # The operator window on the display, clicked and typed at with xdotool:
  # one at a time (the pointer and the focus are the display's), and with
  # the sound tests (it plays and records on the shared PulseAudio daemon).
  if(_window_tests)
    add_executable(test_window ${_window_tests})
    target_link_libraries(test_window PRIVATE divadir_testsupport X11)
    target_compile_definitions(test_window PRIVATE ${DIVADIR_TEST_DEFINES})
    set_target_properties(test_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    get_property(_test_programs GLOBAL PROPERTY DIVADIR_TEST_PROGRAMS)
    add_dependencies(test_window ${_test_programs} divadir-render)
    gtest_discover_tests(test_window DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600 RESOURCE_LOCK "pulseaudio;display")
  endif()
endif()

# A scripted stand-in for libVLC for the receive session's tests of the paths
# the real library cannot be made to take (tests/receive/fake_vlc): a folder
# laid out as a libVLC folder, <build>/fake-vlc-runtime/vlc, which a session
# given <build>/fake-vlc-runtime as its runtime directory finds first.
if(NOT WIN32 AND TARGET test_receive)
  set(_fake_vlc_dir ${CMAKE_BINARY_DIR}/fake-vlc-runtime/vlc)
  file(MAKE_DIRECTORY ${_fake_vlc_dir}/plugins)
  add_library(fake_libvlc SHARED ${PROJECT_SOURCE_DIR}/tests/receive/fake_vlc/fake_libvlc.cpp)
  add_library(fake_libvlccore SHARED ${PROJECT_SOURCE_DIR}/tests/receive/fake_vlc/fake_libvlccore.cpp)
  set_target_properties(fake_libvlc PROPERTIES OUTPUT_NAME vlc SUFFIX ".so.5" NO_SONAME ON
                        LIBRARY_OUTPUT_DIRECTORY ${_fake_vlc_dir})
  set_target_properties(fake_libvlccore PROPERTIES OUTPUT_NAME vlccore SUFFIX ".so.9" NO_SONAME ON
                        LIBRARY_OUTPUT_DIRECTORY ${_fake_vlc_dir})
  target_link_libraries(fake_libvlc PRIVATE Threads::Threads)
  add_dependencies(test_receive fake_libvlc fake_libvlccore)
  target_compile_definitions(test_receive PRIVATE DIVADIR_FAKE_VLC_RUNTIME="${CMAKE_BINARY_DIR}/fake-vlc-runtime")
  # The engine's shutdown with a receive link whose player never lets go.
  if(TARGET test_app)
    add_dependencies(test_app fake_libvlc fake_libvlccore)
    target_compile_definitions(test_app PRIVATE DIVADIR_FAKE_VLC_RUNTIME="${CMAKE_BINARY_DIR}/fake-vlc-runtime")
  endif()
endif()

# The decoding libVLC stand-in (tests/receive/libvlc_standin).
if((WIN32 AND TARGET DIVadirTests) OR (NOT WIN32 AND TARGET test_receive))
  include(${PROJECT_SOURCE_DIR}/cmake/LibVLCStandin.cmake)
endif()

# libsrt behind a recording layer (tests/send/srt_recorder): the send tests
# load it in place of libsrt to read the values the links set on their sockets.
if(NOT WIN32 AND TARGET test_send)
  add_library(srt_recorder SHARED ${PROJECT_SOURCE_DIR}/tests/send/srt_recorder/srt_recorder.cpp)
  set_target_properties(srt_recorder PROPERTIES OUTPUT_NAME srt-recorder
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/srt-recorder)
  target_link_libraries(srt_recorder PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(test_send srt_recorder)
  target_compile_definitions(test_send PRIVATE DIVADIR_SRT_RECORDER="$<TARGET_FILE:srt_recorder>")
endif()

