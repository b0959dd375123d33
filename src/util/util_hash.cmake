# util_hash: the table hash and credential cipher, SHA-2 with HMAC-SHA-256, SuperFastHash and MurmurHash3.
# Pure functions with no runtime dependency, so any module or test can link them alone.
vesk_module(util_hash FLAVOUR common
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/util_tblhash.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util_sha2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util_sha256_blocks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util_strhash.cpp)

# util: encoders, printers, bit counts, host-tree arithmetic and index-query matching (consistency checks
# and traces through the common runtime).
vesk_module(util FLAVOUR common
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/util_encode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util_tree.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util_index.cpp)
