# Blocking-queue hand-off between two threads, the runtime's BLOCKQ beside a std::mutex +
# std::condition_variable queue in the same program.
add_executable(bench_runtime_queues ${CMAKE_CURRENT_LIST_DIR}/runtime_queues_bench.cpp)
target_link_libraries(bench_runtime_queues PRIVATE sys_util sys_alloc_client benchmark::benchmark)
