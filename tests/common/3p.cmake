# Digest wrappers.
vesk_test(test_3p_hash SOURCES ${CMAKE_CURRENT_LIST_DIR}/3p_hash_test.cpp
  MODULES 3p util_hash sys_util sys_alloc_client)
