vesk_test(test_prot_conn SOURCES ${CMAKE_CURRENT_LIST_DIR}/prot_conn_test.cpp
  MODULES prot mtree comm 3p util util_hash sys_util sys_alloc_client)
