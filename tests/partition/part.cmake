vesk_test(test_part_route SOURCES ${CMAKE_CURRENT_LIST_DIR}/part_route_test.cpp MODULES ${PART_TEST_MODULES} LIBS part_standin)
vesk_test(test_part_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/part_host_test.cpp MODULES ${PART_TEST_MODULES} LIBS part_standin)
