# Tests of the communication module; they link only the runtime modules they use.
foreach(t comm_state comm_conn comm_tls comm_dgram comm_ovconn comm_readahead)
  vesk_test(test_${t}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cpp
    MODULES comm sys_util sys_alloc_client
    LIBS ${CMAKE_DL_LIBS})
endforeach()
