# An invocation summing the lengths of 1,000,000 objects on three daemons (network namespaces), beside the
# same sum by a client reading every object and beside a Lua script over one redis-server holding the same
# data, in the same run (needs root for the namespaces, and redis-server). Not a ctest test.
if(TARGET vesk_netns AND TARGET veskd AND TARGET vesk AND TARGET pmi_worker)
  add_executable(bench_pmi ${CMAKE_CURRENT_LIST_DIR}/pmi_bench.cpp)
  target_include_directories(bench_pmi PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_pmi PRIVATE vesk_netns vesk_mgtcli)
  target_compile_definitions(bench_pmi PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>"
                                               VESK_TOOL_PATH="$<TARGET_FILE:vesk>"
                                               PMI_WORKER_PATH="$<TARGET_FILE:pmi_worker>")
  add_dependencies(bench_pmi veskd vesk pmi_worker)
endif()
