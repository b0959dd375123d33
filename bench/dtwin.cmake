# Twin messages through the Node.js worker shim on three daemons (network namespaces, real node running the
# twin runner on every host), beside a plain Node.js loop calling the same model handler in one process, in
# the same run (needs root for the namespaces, and node). Not a ctest test.
if(TARGET vesk_netns AND TARGET veskd AND TARGET vesk AND TARGET vesk_node_runner AND VESK_NODE_PROGRAM)
  add_executable(dtwin_bench_client ${CMAKE_CURRENT_LIST_DIR}/dtwin_bench_client.cpp)
  target_link_libraries(dtwin_bench_client PRIVATE vesk_node_interop vesk_svccli Threads::Threads)
  add_executable(bench_dtwin ${CMAKE_CURRENT_LIST_DIR}/dtwin_bench.cpp)
  target_include_directories(bench_dtwin PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_dtwin PRIVATE vesk_netns vesk_mgtcli)
  target_compile_definitions(bench_dtwin PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>"
                                                 VESK_TOOL_PATH="$<TARGET_FILE:vesk>"
                                                 NODE_PATH="${VESK_NODE_PROGRAM}"
                                                 RUNNER_DIR="${VESK_RUNNER_DIR}"
                                                 CLIENT_PATH="$<TARGET_FILE:dtwin_bench_client>")
  add_dependencies(bench_dtwin veskd vesk vesk_node_runner vesk_node_interop dtwin_bench_client)
endif()
