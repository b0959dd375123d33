# Zip archives (model packages) over zlib's minizip.
vesk_module(util_zip FLAVOUR common
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_zip.cpp
  LIBS PkgConfig::MINIZIP ZLIB::ZLIB)
