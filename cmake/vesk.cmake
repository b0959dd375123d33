# Helpers shared by every folder's CMakeLists.
#
# vesk_module(<name> FLAVOUR common|client|server SOURCES ... [LIBS ...])
#   An OBJECT library. FLAVOUR says which runtime aggregate takes it:
#   common  -> both vesk_rt_client and vesk_rt_server
#   client  -> only vesk_rt_client (e.g. the client build of the allocation functions)
#   server  -> only vesk_rt_server (e.g. the daemon's allocation over memory spaces)
#
# vesk_test(<name> SOURCES ... [SERVER] [MODULES ...] [LIBS ...])
#   A GoogleTest executable discovered by CTest, linked with the client runtime
#   (or the server runtime with SERVER). With MODULES it links just those object libraries
#   instead of a whole runtime, so a test depends only on the modules it names.

function(vesk_module name)
  cmake_parse_arguments(M "" "FLAVOUR" "SOURCES;LIBS" ${ARGN})
  if(NOT M_FLAVOUR)
    set(M_FLAVOUR common)
  endif()
  add_library(${name} OBJECT ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC Threads::Threads ${M_LIBS})
  set_property(GLOBAL APPEND PROPERTY VESK_MODULES_${M_FLAVOUR} ${name})
endfunction()

# vesk_shared_library(<name> MODULES ... VERSION_SCRIPT <file> [LIBS ...])
#   A deliverable shared library lib<name>.so made of object modules: hidden visibility (the modules are
#   compiled so), exactly the symbols the version script lists, and a versioned SONAME
#   (lib<name>.so.<major>). Public functions are declared with VESK_API (include/vesk/vesk_api.h).
function(vesk_shared_library name)
  cmake_parse_arguments(L "" "VERSION_SCRIPT" "MODULES;LIBS" ${ARGN})
  add_library(${name} SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  foreach(m ${L_MODULES})
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${m}>)
    target_link_libraries(${name} PRIVATE $<TARGET_PROPERTY:${m},INTERFACE_LINK_LIBRARIES>)
  endforeach()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE Threads::Threads ${CMAKE_DL_LIBS} rt ${L_LIBS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${L_VERSION_SCRIPT} -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name} VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR} LINK_DEPENDS ${L_VERSION_SCRIPT})
endfunction()

function(vesk_make_runtimes)
  get_property(common GLOBAL PROPERTY VESK_MODULES_common)
  get_property(client GLOBAL PROPERTY VESK_MODULES_client)
  get_property(server GLOBAL PROPERTY VESK_MODULES_server)
  foreach(flavour client server)
    add_library(vesk_rt_${flavour} STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    target_include_directories(vesk_rt_${flavour} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(vesk_rt_${flavour} PUBLIC ${common} ${${flavour}} Threads::Threads ${CMAKE_DL_LIBS} rt)
  endforeach()
endfunction()

# A GoogleTest program whose tests CTest runs one by one; TIMEOUT gives each test more than the 300 s of
# the others (tests that make thousands of connections on a busy machine).
function(vesk_test name)
  cmake_parse_arguments(T "SERVER" "TIMEOUT" "SOURCES;LIBS;MODULES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_MODULES)
    target_link_libraries(${name} PRIVATE ${T_MODULES})
  elseif(T_SERVER)
    target_link_libraries(${name} PRIVATE vesk_rt_server)
  else()
    target_link_libraries(${name} PRIVATE vesk_rt_client)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VESK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
