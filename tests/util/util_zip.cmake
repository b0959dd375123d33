vesk_test(test_util_zip SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_zip_test.cpp MODULES util_zip)
