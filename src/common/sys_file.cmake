# Files and directories: path checks, listings and the open-file record.
vesk_module(sys_file FLAVOUR common
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_file.cpp)
