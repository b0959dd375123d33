# Hash module throughput beside OpenSSL's SHA-256.
add_executable(bench_hash ${CMAKE_CURRENT_LIST_DIR}/hash_bench.cpp)
target_link_libraries(bench_hash PRIVATE util_hash OpenSSL::Crypto benchmark::benchmark)
