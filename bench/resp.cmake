# Redis-protocol library: redis-benchmark against the library's test server and against redis-server in one
# run (script; not a ctest test). Build and run with: cmake --build <dir> --target resp_bench
add_custom_target(resp_bench
  COMMAND ${PROJECT_SOURCE_DIR}/bench/resp_bench.sh $<TARGET_FILE:resp_test_server>
  DEPENDS resp_test_server
  USES_TERMINAL)

# Resident memory per key set beside redis-server, and what each holds after FLUSHALL (script; not a ctest
# test). Build and run with: cmake --build <dir> --target resp_mem_bench
add_custom_target(resp_mem_bench
  COMMAND ${PROJECT_SOURCE_DIR}/bench/resp_mem_bench.py $<TARGET_FILE:resp_test_server>
  DEPENDS resp_test_server
  USES_TERMINAL)

# A one-host store's front end: redis-benchmark against the daemon's service port and against redis-server in
# one run (script; not a ctest test). Build and run with: cmake --build <dir> --target resp_veskd_bench
add_custom_target(resp_veskd_bench
  COMMAND ${PROJECT_SOURCE_DIR}/bench/resp_veskd_bench.sh $<TARGET_FILE:veskd> $<TARGET_FILE:vesk>
          $<TARGET_FILE:resp_pick_ports>
  DEPENDS veskd vesk resp_pick_ports
  USES_TERMINAL)

# Resident memory per key of a one-host store's daemon beside redis-server (script; not a ctest test):
# cmake --build <dir> --target resp_veskd_mem_bench
add_custom_target(resp_veskd_mem_bench
  COMMAND ${PROJECT_SOURCE_DIR}/bench/resp_mem_bench.py --veskd $<TARGET_FILE:veskd> $<TARGET_FILE:vesk>
          $<TARGET_FILE:resp_pick_ports>
  DEPENDS veskd vesk resp_pick_ports
  USES_TERMINAL)

# Three hosts as one Redis cluster beside a Redis Cluster of three masters with one replica each, in the same
# namespace hosts (needs root): build/bench/bench_resp_cluster [requests per test].
if(TARGET vesk_netns)
  add_executable(bench_resp_cluster ${CMAKE_CURRENT_LIST_DIR}/resp_cluster_bench.cpp)
  target_link_libraries(bench_resp_cluster PRIVATE vesk_netns)
  target_compile_definitions(bench_resp_cluster PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>"
                                                        VESK_TOOL_PATH="$<TARGET_FILE:vesk>")
  add_dependencies(bench_resp_cluster veskd vesk)
endif()
