vesk_test(test_sys_alloc_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_alloc_server_test.cpp
  MODULES sys_alloc_server util_mspace sys_util)
