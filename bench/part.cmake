# Partition requests routed to a remote master and replicated updates between namespace hosts, beside the raw
# peer transport's message rate between the same namespaces (needs root).
if(TARGET vesk_netns AND TARGET part_host AND TARGET prot_host)
  add_executable(bench_part ${CMAKE_CURRENT_LIST_DIR}/part_bench.cpp)
  target_link_libraries(bench_part PRIVATE vesk_netns benchmark::benchmark)
  target_compile_definitions(bench_part PRIVATE PART_HOST_BIN="$<TARGET_FILE:part_host>"
                                                PROT_HOST_BIN="$<TARGET_FILE:prot_host>")
  add_dependencies(bench_part part_host prot_host)
endif()
