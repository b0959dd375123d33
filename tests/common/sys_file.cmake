vesk_test(test_sys_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_file_test.cpp
  MODULES sys_file sys_util sys_alloc_client)
