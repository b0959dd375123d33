# The request service end to end: the client library storing and reading 100 B and 1 KiB objects with 1 and
# 50 client threads against one service host (and a second line on three hosts), beside redis-server driven
# by redis-benchmark (SET/GET, same sizes, same concurrency, -P 1) on the same namespace host in the same
# run (needs root for the namespaces, and redis-server and redis-benchmark). Not a ctest test.
add_executable(svc_bench_client ${CMAKE_CURRENT_LIST_DIR}/svc_bench_client.cpp)
target_link_libraries(svc_bench_client PRIVATE vesk_svccli)
if(TARGET vesk_netns AND TARGET svc_host)
  add_executable(bench_svc ${CMAKE_CURRENT_LIST_DIR}/svc_bench.cpp)
  target_link_libraries(bench_svc PRIVATE vesk_netns)
  target_compile_definitions(bench_svc PRIVATE SVC_HOST_BIN="$<TARGET_FILE:svc_host>"
                                               SVC_CLIENT_BIN="$<TARGET_FILE:svc_bench_client>")
  add_dependencies(bench_svc svc_host svc_bench_client)
endif()
