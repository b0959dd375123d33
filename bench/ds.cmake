# Data-set list appends and key-data reads of a one-host store beside RPUSH and LRANGE of redis-server in one
# run (script; not a ctest test). Build and run with: cmake --build <dir> --target ds_bench
add_executable(ds_bench_client ${CMAKE_CURRENT_LIST_DIR}/ds_bench_client.cpp)
target_link_libraries(ds_bench_client PRIVATE vesk_svccli)
add_custom_target(ds_bench
  COMMAND ${PROJECT_SOURCE_DIR}/bench/ds_bench.sh $<TARGET_FILE:veskd> $<TARGET_FILE:vesk>
          $<TARGET_FILE:resp_pick_ports> $<TARGET_FILE:ds_bench_client>
  DEPENDS veskd vesk resp_pick_ports ds_bench_client
  USES_TERMINAL)
