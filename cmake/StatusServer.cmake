# libmicrohttpd for the status server (src/app/status_server.cpp): Debian's
# libmicrohttpd-dev on Linux; on Windows the static MinGW build that
# scripts/windows-microhttpd makes from Debian's source, linked into the
# programs so that the exe still needs only Windows' own DLLs.
if(WIN32)
  set(DIVADIR_MICROHTTPD_DIR "${PROJECT_SOURCE_DIR}/build/windows-microhttpd" CACHE PATH
      "The MinGW build of libmicrohttpd (scripts/windows-microhttpd): include/ and lib/libmicrohttpd.a")
  if(NOT EXISTS "${DIVADIR_MICROHTTPD_DIR}/lib/libmicrohttpd.a")
    message(FATAL_ERROR "libmicrohttpd for Windows not found in ${DIVADIR_MICROHTTPD_DIR}: run scripts/windows-microhttpd")
  endif()
  add_library(divadir_microhttpd STATIC IMPORTED)
  set_target_properties(divadir_microhttpd PROPERTIES
    IMPORTED_LOCATION "${DIVADIR_MICROHTTPD_DIR}/lib/libmicrohttpd.a"
    INTERFACE_INCLUDE_DIRECTORIES "${DIVADIR_MICROHTTPD_DIR}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32")
else()
  pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
  add_library(divadir_microhttpd INTERFACE)
  target_link_libraries(divadir_microhttpd INTERFACE PkgConfig::MICROHTTPD)
endif()
target_link_libraries(divadir_app PUBLIC divadir_microhttpd)
