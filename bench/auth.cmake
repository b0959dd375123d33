# Authorization on the request path: reads with authorization on (logged in, ticket cache hit) beside off, in
# the same run against one veskd in a test host. Needs root for the namespace. Not a ctest test.
add_executable(auth_bench_client ${CMAKE_CURRENT_LIST_DIR}/auth_bench_client.cpp)
target_link_libraries(auth_bench_client PRIVATE vesk_svccli)
if(TARGET vesk_netns AND TARGET veskd)
  add_executable(bench_auth ${CMAKE_CURRENT_LIST_DIR}/auth_bench.cpp)
  target_include_directories(bench_auth PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                                            ${PROJECT_SOURCE_DIR}/tests/harness)
  target_link_libraries(bench_auth PRIVATE vesk_netns)
  target_compile_definitions(bench_auth PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>" VESK_TOOL_PATH="$<TARGET_FILE:vesk>"
                                               AUTH_BENCH_CLIENT="$<TARGET_FILE:auth_bench_client>")
  add_dependencies(bench_auth veskd vesk auth_bench_client)
endif()
