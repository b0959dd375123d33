vesk_test(test_part_place SOURCES ${CMAKE_CURRENT_LIST_DIR}/part_place_test.cpp MODULES ${PART_TEST_MODULES})
