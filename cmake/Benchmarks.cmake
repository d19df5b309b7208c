# Google Benchmark micro-benchmarks of the units whose cost per frame or per
# block matters (the muxer, the level meter, the chunker), and the hand-offs
# between a link's tasks with their allocations counted. Built only when
# asked: scripts/bench configures the linux-release preset with
# DIVADIR_BENCHMARKS=ON; the test command's builds leave them out.
find_package(benchmark REQUIRED)
foreach(_b muxer level_meter chunker hand_off)
  add_executable(bench_${_b} ${PROJECT_SOURCE_DIR}/bench/micro/${_b}_bench.cpp)
  set_target_properties(bench_${_b} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endforeach()
target_link_libraries(bench_muxer PRIVATE divadir_transport benchmark::benchmark_main)
target_link_libraries(bench_level_meter PRIVATE divadir_audio benchmark::benchmark_main)
target_link_libraries(bench_chunker PRIVATE divadir_audio benchmark::benchmark_main)
target_link_libraries(bench_hand_off PRIVATE divadir_transport divadir_audio benchmark::benchmark_main)
