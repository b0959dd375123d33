# Loopback request/response through a timed connection of the communication module beside a plain-socket
# ping-pong of the same size, in the same program.
add_executable(bench_comm ${CMAKE_CURRENT_LIST_DIR}/comm_bench.cpp)
target_link_libraries(bench_comm PRIVATE comm sys_util sys_alloc_client benchmark::benchmark_main)
