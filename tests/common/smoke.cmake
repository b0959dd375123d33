vesk_test(test_build_smoke SOURCES ${CMAKE_CURRENT_LIST_DIR}/build_smoke_test.cpp)
