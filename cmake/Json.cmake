# nlohmann/json, header-only, from the distribution (nlohmann-json3-dev).
#
# The cross build must not see the host's /usr/include (its C library headers
# would shadow MinGW's), so both builds get a directory of their own in the
# build tree that holds only a link to the nlohmann folder. Link
# `divadir_json` to use <nlohmann/json.hpp>.
include_guard(GLOBAL)

find_path(DIVADIR_NLOHMANN_JSON_ROOT nlohmann/json.hpp
  PATHS /usr/include /usr/local/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT DIVADIR_NLOHMANN_JSON_ROOT)
  message(FATAL_ERROR "nlohmann/json.hpp not found (Debian package nlohmann-json3-dev)")
endif()

set(_divadir_json_include ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${_divadir_json_include})
if(NOT EXISTS ${_divadir_json_include}/nlohmann)
  file(CREATE_LINK ${DIVADIR_NLOHMANN_JSON_ROOT}/nlohmann ${_divadir_json_include}/nlohmann SYMBOLIC)
endif()

add_library(divadir_json INTERFACE)
target_include_directories(divadir_json SYSTEM INTERFACE ${_divadir_json_include})
