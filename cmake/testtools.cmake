# Stand-in programs that the tests start in place of real ones.
add_executable(pellorix-fake-openvpn tests/tools/fakeopenvpn.cpp)
# Holds a socket through threads; exec'd, it may start them under the thread
# sanitizer, which a forked child of a threaded test may not.
add_executable(pellorix-thread-holder tests/tools/threadholder.cpp)
target_link_libraries(pellorix-thread-holder PRIVATE Threads::Threads)
# A local user's unsigned program that writes on a signed client's connection
# in its name, from a pid namespace of its own.
add_executable(pellorix-forged-writer tests/tools/forgedwriter.cpp)
target_link_libraries(pellorix-forged-writer PRIVATE pellorix_foundation)
# A signed client that forks and execs helpers while it connects: the daemon
# must serve it however its children's copies of the connection come and go.
add_executable(pellorix-forking-client tests/tools/forkingclient.cpp)
target_link_libraries(pellorix-forking-client PRIVATE pellorix_foundation)
cmake_language(DEFER CALL pellorix_sign pellorix-forking-client)

# Test targets are made after this file.
function(pellorix_test_tool_dependencies)
  if(TARGET openvpnconnector_test)
    add_dependencies(openvpnconnector_test pellorix-fake-openvpn)
  endif()
  if(TARGET startuprecovery_test)
    add_dependencies(startuprecovery_test pellorix-fake-openvpn)
  endif()
  foreach(test socketholders_test ipcserver_test)
    if(TARGET ${test})
      add_dependencies(${test} pellorix-thread-holder)
    endif()
  endforeach()
  if(TARGET daemon_e2e_test)
    add_dependencies(daemon_e2e_test pellorix-forking-client pellorix-forged-writer)
  endif()
  if(TARGET wireguardkeygen_test)
    add_dependencies(wireguardkeygen_test pellorix-harness)
  endif()
endfunction()
cmake_language(DEFER CALL pellorix_test_tool_dependencies)
