# Real daemons (tests/server's veskd, vesk and veskd_client) against hostile traffic on the interconnect and
# management ports, and a leave right after a join. A stranger's ten thousand connections each get a thread
# of the daemon: on a busy machine the waits for them add up past the usual five minutes.
vesk_test(test_veskd_peer SOURCES ${CMAKE_CURRENT_LIST_DIR}/veskd_peer_test.cpp SERVER LIBS vesk_netns TIMEOUT 1200)
target_compile_definitions(test_veskd_peer PRIVATE VESKD_PATH="$<TARGET_FILE:veskd>"
                                                   VESK_TOOL_PATH="$<TARGET_FILE:vesk>"
                                                   VESKD_CLIENT_PATH="$<TARGET_FILE:veskd_client>")
add_dependencies(test_veskd_peer veskd vesk veskd_client)
