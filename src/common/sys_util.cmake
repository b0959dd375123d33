# sys_util: the operating-system layer of every program and library.
# The allocation functions live in their own object library so the daemon can link its own build instead.
vesk_module(sys_util FLAVOUR common
  SOURCES
    # failure reports, trace/event log, memory blocks and atomics, threads, locks
    ${CMAKE_CURRENT_LIST_DIR}/sys_util_assert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_util_trace.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_util_memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_util_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_util_lock.cpp
    # events and queues, lists, start-up and process modes, processes and system information
    ${CMAKE_CURRENT_LIST_DIR}/sys_util_event.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_util_list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_util_startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_util_process.cpp
  LIBS PkgConfig::UUID ${CMAKE_DL_LIBS} rt)

# Client build of Sys_malloc/Sys_free (the daemon links the memory-space build instead).
vesk_module(sys_alloc_client FLAVOUR client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_util_alloc.cpp)
