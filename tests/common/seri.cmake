vesk_test(test_seri SOURCES ${CMAKE_CURRENT_LIST_DIR}/seri_test.cpp
  MODULES seri sys_file sys_util sys_alloc_client)
