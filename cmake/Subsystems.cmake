# One static library per subsystem folder under src/.
#
# A source file's platform is its suffix:
#   *_win.cpp                              Windows only
#   *_posix.cpp *_linux.cpp *_pulse.cpp
#   *_curl.cpp *_openssl.cpp *_cairo.cpp
#   *_gtk.cpp                             Linux only
#   anything else                          both
# Files named *_main.cpp are entry points and belong to programs, not libraries.

set(DIVADIR_LINUX_SUFFIXES _posix _linux _pulse _curl _openssl _cairo _gtk)
set(DIVADIR_WINDOWS_SUFFIXES _win)

function(divadir_platform_filter out_var)
  set(kept)
  foreach(f IN LISTS ARGN)
    get_filename_component(stem "${f}" NAME_WE)
    set(skip FALSE)
    if(stem MATCHES "_main$")
      set(skip TRUE)
    endif()
    if(WIN32)
      foreach(s IN LISTS DIVADIR_LINUX_SUFFIXES)
        if(stem MATCHES "${s}(_test)?$")
          set(skip TRUE)
        endif()
      endforeach()
    else()
      foreach(s IN LISTS DIVADIR_WINDOWS_SUFFIXES)
        if(stem MATCHES "${s}(_test)?$")
          set(skip TRUE)
        endif()
      endforeach()
    endif()
    if(NOT skip)
      list(APPEND kept "${f}")
    endif()
  endforeach()
  set(${out_var} "${kept}" PARENT_SCOPE)
endfunction()

function(divadir_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  divadir_platform_filter(srcs ${all})
  set(target divadir_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC Threads::Threads)
    foreach(d IN LISTS ARG_DEPS)
      target_link_libraries(${target} PUBLIC divadir_${d})
    endforeach()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE Threads::Threads)
    foreach(d IN LISTS ARG_DEPS)
      target_link_libraries(${target} INTERFACE divadir_${d})
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY DIVADIR_SUBSYSTEMS ${name})
endfunction()
