# mgt_params: the host and client parameter files and the installation/log directories.
vesk_module(mgt_params FLAVOUR common
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mgt_params_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mgt_params_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mgt_params_cli.cpp)
