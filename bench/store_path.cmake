# The store's data path end to end: real veskd daemons on namespace hosts driven by the client library,
# beside redis-server and a Redis Cluster on the same hosts (needs root, redis-server, redis-cli,
# redis-benchmark; perf for system calls). Processor time, memory per object, memory given back, three-host
# replicated puts and failover. Not a ctest test.
add_executable(store_bench_client ${CMAKE_CURRENT_LIST_DIR}/store_bench_client.cpp)
target_link_libraries(store_bench_client PRIVATE vesk_svccli vesk_mgtcli Threads::Threads)
if(TARGET vesk_netns AND TARGET veskd AND TARGET vesk)
  add_executable(bench_store_path ${CMAKE_CURRENT_LIST_DIR}/store_path_bench.cpp)
  target_link_libraries(bench_store_path PRIVATE vesk_netns)
  target_compile_definitions(bench_store_path PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>"
                                                      VESK_TOOL_PATH="$<TARGET_FILE:vesk>"
                                                      STORE_CLIENT_BIN="$<TARGET_FILE:store_bench_client>")
  add_dependencies(bench_store_path veskd vesk store_bench_client)
endif()

# Site replication beside a Redis replica (replicaof) across one namespace link: replicated writes per
# second and the lag after a burst (needs root, redis-server, redis-cli, redis-benchmark). Not a ctest test.
if(TARGET vesk_netns AND TARGET veskd AND TARGET vesk)
  add_executable(bench_site_repl ${CMAKE_CURRENT_LIST_DIR}/site_repl_bench.cpp)
  target_link_libraries(bench_site_repl PRIVATE vesk_netns)
  target_compile_definitions(bench_site_repl PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>"
                                                     VESK_TOOL_PATH="$<TARGET_FILE:vesk>"
                                                     STORE_CLIENT_BIN="$<TARGET_FILE:store_bench_client>")
  add_dependencies(bench_site_repl veskd vesk store_bench_client)
endif()
