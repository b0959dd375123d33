# Spin locks and memory blocks of the runtime core beside std::mutex and malloc/free.
add_executable(runtime_locks_bench ${CMAKE_CURRENT_LIST_DIR}/runtime_locks_bench.cpp)
target_link_libraries(runtime_locks_bench PRIVATE sys_util sys_alloc_client benchmark::benchmark)
