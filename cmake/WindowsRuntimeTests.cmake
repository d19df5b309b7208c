# The Windows runner against a release runtime folder (DIVADIR_RUNTIME_DIR,
# made by scripts/windows-runtime). ffmpeg.exe, opus.dll and srt.dll are
# copied beside the programs in bin/, which is laid out as the runtime
# directory is: the Windows loader and CreateProcess look in a program's own
# folder first, so divadir-cli.exe and the runner use the real builds. The
# runner also learns where the folder is, to compare what DIVadir.exe
# extracts with it.
#
# End-to-end tests start Linux programs on the host (the relay, the SRT
# reader, FFmpeg, divadir-render): the relay and divadir-render come from
# the linux preset's build beside this one.
set(DIVADIR_HOST_BUILD_DIR "${PROJECT_SOURCE_DIR}/build/linux" CACHE PATH
    "Linux build whose divadir-audio-server the Windows end-to-end tests start on the host")

set(_rt_programs ffmpeg.exe opus.dll srt.dll)
set(_rt_bin ${CMAKE_BINARY_DIR}/bin)
if(DIVADIR_RUNTIME_DIR)
  get_filename_component(_rt_dir "${DIVADIR_RUNTIME_DIR}" ABSOLUTE)
  set(_rt_copies)
  foreach(f IN LISTS _rt_programs)
    if(EXISTS "${_rt_dir}/${f}")
      add_custom_command(OUTPUT ${_rt_bin}/${f}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_rt_dir}/${f} ${_rt_bin}/${f}
        DEPENDS ${_rt_dir}/${f}
        COMMENT "Runtime: ${f} beside the programs"
        VERBATIM)
      list(APPEND _rt_copies ${_rt_bin}/${f})
    endif()
  endforeach()
  add_custom_target(divadir_test_runtime ALL DEPENDS ${_rt_copies})
  add_dependencies(DIVadirTests divadir_test_runtime)
  target_compile_definitions(DIVadirTests PRIVATE DIVADIR_TEST_RUNTIME_DIR="${_rt_dir}")
else()
  # Copies from an earlier configuration would stand in for a folder that
  # is no longer there.
  foreach(f IN LISTS _rt_programs)
    file(REMOVE ${_rt_bin}/${f})
  endforeach()
endif()

target_compile_definitions(DIVadirTests PRIVATE
  DIVADIR_HOST_BUILD="${DIVADIR_HOST_BUILD_DIR}"
  DIVADIR_HOST_AUDIO_SERVER="${DIVADIR_HOST_BUILD_DIR}/bin/divadir-audio-server")
if(TARGET divadir-cli)
  add_dependencies(DIVadirTests divadir-cli)
endif()
