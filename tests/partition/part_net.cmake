# A test host of the partition layer with the recording stand-in, run inside test network namespaces.
add_executable(part_host ${CMAKE_CURRENT_LIST_DIR}/part_host.cpp)
target_link_libraries(part_host PRIVATE part_standin ${PART_TEST_MODULES})

vesk_test(test_part_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/part_net_test.cpp MODULES vesk_netns)
target_compile_definitions(test_part_net PRIVATE PART_HOST_BIN="$<TARGET_FILE:part_host>")
add_dependencies(test_part_net part_host)
