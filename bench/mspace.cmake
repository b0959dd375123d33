# Memory-space heap beside glibc malloc: one thread and eight, blocks of 32 B to 64 KiB, in one run.
add_executable(bench_mspace ${CMAKE_CURRENT_LIST_DIR}/mspace_bench.cpp)
target_link_libraries(bench_mspace PRIVATE util_mspace benchmark::benchmark)
