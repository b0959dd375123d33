# Tests of the runtime core: failure reports, trace and event log, memory blocks, threads and locks.
vesk_test(sys_util_assert_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_util_assert_test.cpp
  MODULES sys_util sys_alloc_client)
vesk_test(sys_util_trace_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_util_trace_test.cpp
  MODULES sys_util sys_alloc_client)
vesk_test(sys_util_memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_util_memory_test.cpp
  MODULES sys_util sys_alloc_client)
vesk_test(sys_util_lock_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_util_lock_test.cpp
  MODULES sys_util sys_alloc_client)
vesk_test(sys_util_thread_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_util_thread_test.cpp
  MODULES sys_util sys_alloc_client)
