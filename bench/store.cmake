# Object store beside std::unordered_map under a mutex: create, read and remove, 100 B and 1 KiB, one thread
# and eight; prints the time ratios and the memory per object of both.
add_executable(bench_store ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(bench_store PRIVATE vesk_rt_server benchmark::benchmark)
