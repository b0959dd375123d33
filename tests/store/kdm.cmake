# The data-set buffers on their own.
vesk_test(test_kdm SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdm_test.cpp MODULES kdm sys_util sys_alloc_client)
# Data sets and partition selection maps in partition stores.
vesk_test(test_stor_dataset SERVER SOURCES ${CMAKE_CURRENT_LIST_DIR}/stor_dataset_test.cpp)
vesk_test(test_stor_kcm SERVER SOURCES ${CMAKE_CURRENT_LIST_DIR}/stor_kcm_test.cpp)
