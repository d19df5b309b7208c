# libFuzzer programs, one per parser of outside input (tests/fuzz/*_fuzz.cpp),
# built by the fuzz preset with clang: everything compiled with coverage and
# AddressSanitizer + UndefinedBehaviorSanitizer, each target linked with
# libFuzzer's main. scripts/checks/fuzz.sh builds and runs them.
#
# Only the targets are meant to be built in this tree
# (cmake --build --preset fuzz --target divadir-fuzzers); the rest of the
# project configures as usual but is not needed.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "DIVADIR_FUZZ needs clang (libFuzzer): configure with the fuzz preset")
endif()

set(_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
foreach(s IN ITEMS base platform core transport audio send update json)
  if(TARGET divadir_${s})
    get_target_property(_type divadir_${s} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(divadir_${s} PRIVATE ${_fuzz_flags})
    endif()
  endif()
endforeach()

# What each target reads, and the library that holds its parser.
set(_fuzz_libs_config divadir_core)
set(_fuzz_libs_zip divadir_platform)
set(_fuzz_libs_doh divadir_transport)
set(_fuzz_libs_ffmpeg_stats divadir_send)
set(_fuzz_libs_device_listing divadir_audio)
set(_fuzz_libs_manifest divadir_update)

add_custom_target(divadir-fuzzers)
file(GLOB _fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(src IN LISTS _fuzz_sources)
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  set(exe fuzz_${name})
  add_executable(${exe} EXCLUDE_FROM_ALL ${src})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${exe} PRIVATE DIVADIR_LIBFUZZER)
  target_compile_options(${exe} PRIVATE ${_fuzz_flags})
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${exe} PRIVATE ${_fuzz_libs_${name}})
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(divadir-fuzzers ${exe})
endforeach()
