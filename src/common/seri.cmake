# Object record files (backup and restore).
vesk_module(seri FLAVOUR common
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/seri.cpp)
