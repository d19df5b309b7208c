# The tests' decoding libVLC stand-in (tests/receive/libvlc_standin): a
# folder laid out as a libVLC folder (the library, its core library and an
# empty plugins folder) that the receive tests hand the program as its
# libVLC. For tests only: it sits in the build tree, never in the runtime
# folder that DIVadir.exe packs.
#
# Linux: <build>/libvlc-standin/vlc (libvlc.so.5, libvlccore.so.9) against
# Debian's FFmpeg libraries; a session given <build>/libvlc-standin as its
# runtime directory finds it first.
# Windows: <build>/bin/libvlc-standin (libvlc.dll, libvlccore.dll) with
# FFmpeg's decoding libraries built by scripts/libvlc-standin-ffmpeg
# (DIVADIR_STANDIN_FFMPEG_DIR) linked in, so it imports only Windows' own
# DLLs. The folder is not named "vlc" on purpose: the program would find a
# "vlc" folder beside itself on its own, and the tests hand it over
# explicitly (SONVALE_VLC_DIR).
set(_standin_src ${PROJECT_SOURCE_DIR}/tests/receive/libvlc_standin)

if(WIN32)
  set(DIVADIR_STANDIN_FFMPEG_DIR "" CACHE PATH
      "FFmpeg decoding libraries for the tests' libVLC stand-in (made by scripts/libvlc-standin-ffmpeg)")
  if(NOT DIVADIR_STANDIN_FFMPEG_DIR)
    return()
  endif()
  get_filename_component(_ff "${DIVADIR_STANDIN_FFMPEG_DIR}" ABSOLUTE)
  foreach(lib avformat avcodec swresample avutil)
    if(NOT EXISTS "${_ff}/lib/lib${lib}.a")
      message(FATAL_ERROR "DIVADIR_STANDIN_FFMPEG_DIR: ${_ff}/lib/lib${lib}.a is missing (scripts/libvlc-standin-ffmpeg)")
    endif()
  endforeach()
  set(_standin_dir ${CMAKE_BINARY_DIR}/bin/libvlc-standin)
  file(MAKE_DIRECTORY ${_standin_dir}/plugins)
  add_library(libvlc_standin SHARED ${_standin_src}/libvlc_standin.cpp ${_standin_src}/libvlc_standin.def)
  target_include_directories(libvlc_standin PRIVATE ${_ff}/include)
  # Static FFmpeg, static C++ runtime and winpthreads: only Windows' DLLs.
  target_link_libraries(libvlc_standin PRIVATE
    ${_ff}/lib/libavformat.a ${_ff}/lib/libavcodec.a ${_ff}/lib/libswresample.a ${_ff}/lib/libavutil.a bcrypt)
  target_link_options(libvlc_standin PRIVATE -static)
  add_library(libvlccore_standin SHARED ${_standin_src}/libvlccore_standin.cpp)
  target_link_options(libvlccore_standin PRIVATE -static)
  foreach(t libvlc_standin libvlccore_standin)
    set_target_properties(${t} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${_standin_dir}
                          ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/libvlc-standin-lib)
  endforeach()
  set_target_properties(libvlc_standin PROPERTIES OUTPUT_NAME libvlc)
  set_target_properties(libvlccore_standin PROPERTIES OUTPUT_NAME libvlccore)
  add_dependencies(DIVadirTests libvlc_standin libvlccore_standin)
  # Relative to the runner's own folder (bin/).
  target_compile_definitions(DIVadirTests PRIVATE DIVADIR_LIBVLC_STANDIN="libvlc-standin")
else()
  pkg_check_modules(STANDIN_AV IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
  if(NOT STANDIN_AV_FOUND)
    message(FATAL_ERROR "FFmpeg's development packages are missing for the tests' libVLC stand-in "
                        "(libavformat-dev libavcodec-dev libswresample-dev libavutil-dev: scripts/setup)")
  endif()
  set(_standin_dir ${CMAKE_BINARY_DIR}/libvlc-standin/vlc)
  file(MAKE_DIRECTORY ${_standin_dir}/plugins)
  add_library(libvlc_standin SHARED ${_standin_src}/libvlc_standin.cpp)
  add_library(libvlccore_standin SHARED ${_standin_src}/libvlccore_standin.cpp)
  set_target_properties(libvlc_standin PROPERTIES OUTPUT_NAME vlc SUFFIX ".so.5" NO_SONAME ON
                        CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${_standin_dir})
  set_target_properties(libvlccore_standin PROPERTIES OUTPUT_NAME vlccore SUFFIX ".so.9" NO_SONAME ON
                        CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${_standin_dir})
  target_link_libraries(libvlc_standin PRIVATE PkgConfig::STANDIN_AV Threads::Threads)
  add_dependencies(test_receive libvlc_standin libvlccore_standin)
  target_compile_definitions(test_receive PRIVATE DIVADIR_LIBVLC_STANDIN_RUNTIME="${CMAKE_BINARY_DIR}/libvlc-standin")
endif()
