# The object store core, on the daemon's runtime (its allocation over memory spaces, the peer transport's
# frame pools, the client library's partition rule).
foreach(suite hdr partno obj access lock timer event mgt stress qindex depend cache async msgq logq write read remove state state_xfer query special ra repl roles)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/stor_${suite}_test.cpp)
    vesk_test(test_stor_${suite} SERVER SOURCES ${CMAKE_CURRENT_LIST_DIR}/stor_${suite}_test.cpp)
  endif()
endforeach()
