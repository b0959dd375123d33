# Memory-space heap: the daemon's own allocator under its allocation slots. Free of runtime
# dependencies so it works before the runtime is initialised.
vesk_module(util_mspace FLAVOUR server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_mspace.cpp)
