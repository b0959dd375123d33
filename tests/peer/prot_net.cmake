# A test host of the peer transport, run inside test network namespaces by the multi-host tests.
add_executable(prot_host ${CMAKE_CURRENT_LIST_DIR}/prot_host.cpp)
target_link_libraries(prot_host PRIVATE prot mtree comm 3p util util_hash sys_util sys_alloc_client)

vesk_test(test_prot_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/prot_net_test.cpp MODULES vesk_netns)
target_compile_definitions(test_prot_net PRIVATE PROT_HOST_BIN="$<TARGET_FILE:prot_host>")
add_dependencies(test_prot_net prot_host)
