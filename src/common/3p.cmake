# 3p: digest wrappers (SHA-256 through OpenSSL's EVP interface or the built-in code, SuperFastHash).
vesk_module(3p FLAVOUR common
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/3p_hash.cpp
  LIBS OpenSSL::Crypto)
