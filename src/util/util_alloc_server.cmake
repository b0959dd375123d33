# The daemon's build of the allocation functions over per-slot memory spaces; linked instead of
# sys_alloc_client by the daemon only.
vesk_module(sys_alloc_server FLAVOUR server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_alloc_server.cpp)
