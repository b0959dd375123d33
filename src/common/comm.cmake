# comm: network endpoints and connections, TLS, the communication state, timed connections and
# overlapped datagram I/O.
vesk_module(comm FLAVOUR common
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/comm_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/comm_endpoint.cpp
    ${CMAKE_CURRENT_LIST_DIR}/comm_http.cpp
    ${CMAKE_CURRENT_LIST_DIR}/comm_tls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/comm_timed.cpp
    ${CMAKE_CURRENT_LIST_DIR}/comm_dgram.cpp
    ${CMAKE_CURRENT_LIST_DIR}/comm_ovconn.cpp
  LIBS OpenSSL::SSL OpenSSL::Crypto)
