# Backup and restore throughput per host on three daemons (network namespaces), beside cp of the same
# backup bytes and beside redis-cli --rdb of the same data from one redis-server, in the same run (needs root
# for the namespaces, and redis-server). Not a ctest test.
if(TARGET vesk_netns AND TARGET veskd AND TARGET vesk AND TARGET pmi_worker)
  add_executable(bench_br ${CMAKE_CURRENT_LIST_DIR}/br_bench.cpp)
  target_include_directories(bench_br PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_br PRIVATE vesk_netns vesk_mgtcli)
  target_compile_definitions(bench_br PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>"
                                              VESK_TOOL_PATH="$<TARGET_FILE:vesk>"
                                              PMI_WORKER_PATH="$<TARGET_FILE:pmi_worker>")
  add_dependencies(bench_br veskd vesk pmi_worker)
endif()
