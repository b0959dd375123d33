vesk_test(test_util_mspace SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_mspace_test.cpp MODULES util_mspace)
