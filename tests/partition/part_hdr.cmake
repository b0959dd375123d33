vesk_test(test_part_hdr SOURCES ${CMAKE_CURRENT_LIST_DIR}/part_hdr_test.cpp MODULES prot mtree comm 3p util util_hash sys_util sys_alloc_client)
