# A test host of the membership (tree, discovery and transport, with the management listener the daemon will
# have), run inside test network namespaces by the membership tests.
add_executable(mtree_host ${CMAKE_CURRENT_LIST_DIR}/mtree_host.cpp)
target_link_libraries(mtree_host PRIVATE prot mtree disc comm 3p util util_hash sys_util sys_alloc_client)

vesk_test(test_mtree_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/mtree_net_test.cpp MODULES vesk_netns)
target_compile_definitions(test_mtree_net PRIVATE MTREE_HOST_BIN="$<TARGET_FILE:mtree_host>")
add_dependencies(test_mtree_net mtree_host)
