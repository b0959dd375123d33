# The query hash index on its own.
vesk_test(test_qhash SERVER SOURCES ${CMAKE_CURRENT_LIST_DIR}/qhash_test.cpp)
