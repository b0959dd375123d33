# Host and client parameter files.
vesk_test(test_mgt_params_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/mgt_params_host_test.cpp
  MODULES mgt_params util util_hash sys_util sys_alloc_client)
vesk_test(test_mgt_params_cli SOURCES ${CMAKE_CURRENT_LIST_DIR}/mgt_params_cli_test.cpp
  MODULES mgt_params util util_hash sys_util sys_alloc_client)
