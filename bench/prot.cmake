# Peer transport between two namespace hosts beside plain TCP between the same namespaces (needs root).
if(TARGET vesk_netns AND TARGET prot_host)
  add_executable(bench_prot ${CMAKE_CURRENT_LIST_DIR}/prot_bench.cpp)
  target_link_libraries(bench_prot PRIVATE vesk_netns benchmark::benchmark)
  target_compile_definitions(bench_prot PRIVATE PROT_HOST_BIN="$<TARGET_FILE:prot_host>")
  add_dependencies(bench_prot prot_host)
endif()
