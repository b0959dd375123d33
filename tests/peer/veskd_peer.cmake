# Real daemons (tests/server's veskd, vesk and veskd_client) against hostile traffic on the interconnect and
# management ports, and a leave right after a join.
vesk_test(test_veskd_peer SOURCES ${CMAKE_CURRENT_LIST_DIR}/veskd_peer_test.cpp SERVER LIBS vesk_netns)
target_compile_definitions(test_veskd_peer PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>"
                                                   VESK_TOOL_PATH="$<TARGET_FILE:vesk>"
                                                   VESKD_CLIENT_PATH="$<TARGET_FILE:veskd_client>")
add_dependencies(test_veskd_peer veskd vesk veskd_client)
