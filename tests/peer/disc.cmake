vesk_test(test_disc SOURCES ${CMAKE_CURRENT_LIST_DIR}/disc_test.cpp
  MODULES disc comm 3p util util_hash sys_util sys_alloc_client)
