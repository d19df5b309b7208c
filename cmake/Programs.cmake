# Each program has its own file under cmake/programs/.
file(GLOB _program_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/programs/*.cmake)
list(SORT _program_files)
foreach(f IN LISTS _program_files)
  include(${f})
endforeach()
