# Counts and queries over 1,000,000 objects on three daemons (network namespaces, one replica), beside one
# redis-server holding the same objects and answering the same cases as SCAN with the filter in the client,
# in the same run (needs root for the namespaces, and redis-server). Not a ctest test.
add_executable(query_bench_client ${CMAKE_CURRENT_LIST_DIR}/query_bench_client.cpp)
target_include_directories(query_bench_client PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/client)
target_link_libraries(query_bench_client PRIVATE vesk_svccli)
if(TARGET vesk_netns AND TARGET veskd AND TARGET vesk)
  add_executable(bench_query ${CMAKE_CURRENT_LIST_DIR}/query_bench.cpp)
  target_include_directories(bench_query PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_query PRIVATE vesk_netns vesk_mgtcli)
  target_compile_definitions(bench_query PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>"
                                                 VESK_TOOL_PATH="$<TARGET_FILE:vesk>"
                                                 QBENCH_CLIENT_BIN="$<TARGET_FILE:query_bench_client>")
  add_dependencies(bench_query veskd vesk query_bench_client)
endif()
