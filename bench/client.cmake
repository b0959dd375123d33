# Synchronous store and read round trips through the client library against the scripted request
# service, beside a raw 208-byte request/reply ping-pong over a plain loopback socket to the same service.
if(TARGET vesk_clmsg_fixture)
  add_executable(bench_client ${CMAKE_CURRENT_LIST_DIR}/client_bench.cpp)
  target_link_libraries(bench_client PRIVATE ${VESK_STORLIB_DEPS} vesk_clmsg_fixture benchmark::benchmark)
endif()
# Asynchronous stores with 64 operations in flight beside the synchronous store loop, same object sizes,
# same scripted service, same run.
if(TARGET vesk_clmsg_fixture)
  add_executable(bench_client_async ${CMAKE_CURRENT_LIST_DIR}/client_async_bench.cpp)
  target_link_libraries(bench_client_async PRIVATE ${VESK_STORLIB_DEPS} vesk_clmsg_fixture benchmark::benchmark)
endif()
