# Hash module: bit-exact vectors, cross-checks against OpenSSL.
vesk_test(test_util_hash SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_hash_test.cpp
  MODULES util_hash LIBS OpenSSL::Crypto)
