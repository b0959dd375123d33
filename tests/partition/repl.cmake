vesk_test(test_repl_rcvr SOURCES ${CMAKE_CURRENT_LIST_DIR}/repl_rcvr_test.cpp MODULES ${PART_TEST_MODULES} LIBS part_standin)
vesk_test(test_repl_update SOURCES ${CMAKE_CURRENT_LIST_DIR}/repl_update_test.cpp MODULES ${PART_TEST_MODULES} LIBS part_standin)
vesk_test(test_repl_state SOURCES ${CMAKE_CURRENT_LIST_DIR}/repl_state_test.cpp MODULES ${PART_TEST_MODULES} LIBS part_standin)
