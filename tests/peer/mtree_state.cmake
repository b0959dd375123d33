vesk_test(test_mtree_state SOURCES ${CMAKE_CURRENT_LIST_DIR}/mtree_state_test.cpp
  MODULES mtree comm util util_hash sys_util sys_alloc_client)
