# The query hash index: an equality query over 1 million indexed objects, through the index, by a full scan
# of the same objects (the store without its index) and through std::unordered_multimap; prints the ratios.
add_executable(bench_qhash ${CMAKE_CURRENT_LIST_DIR}/qhash_bench.cpp)
target_link_libraries(bench_qhash PRIVATE vesk_rt_server benchmark::benchmark)
