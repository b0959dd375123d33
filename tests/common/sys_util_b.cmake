# Tests of queues and lists, waits and blocking queues, start-up modes and process services.
foreach(t list event startup process)
  vesk_test(test_sys_util_${t}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_util_${t}_test.cpp
    MODULES sys_util sys_alloc_client)
endforeach()
