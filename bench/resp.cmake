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
