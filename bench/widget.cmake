# One widget evaluation (the sum of a state member) over 1,000,000 JSON state objects on three daemons
# (network namespaces), beside the same sum by a client reading every object, in the same run (needs root
# for the namespaces). Not a ctest test.
if(TARGET vesk_netns AND TARGET veskd AND TARGET vesk AND TARGET widget_client)
  add_executable(bench_widget ${CMAKE_CURRENT_LIST_DIR}/widget_bench.cpp)
  target_include_directories(bench_widget PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_widget PRIVATE vesk_netns vesk_mgtcli)
  target_compile_definitions(bench_widget PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>"
                                                  VESK_TOOL_PATH="$<TARGET_FILE:vesk>"
                                                  WIDGET_CLIENT_PATH="$<TARGET_FILE:widget_client>")
  add_dependencies(bench_widget veskd vesk widget_client)
endif()
