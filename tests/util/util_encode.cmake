# Utility module: encoders, printers, host tree, index-query matching.
vesk_test(test_util_encode SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_encode_test.cpp
  MODULES util sys_util sys_alloc_client)
