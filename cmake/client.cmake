# The command-line client of the daemon's socket (tests and the demo use it).
add_executable(pellorix-client tools/client/main.cpp)
target_link_libraries(pellorix-client PRIVATE pellorix)

# The IPC server tests run the client; test targets are made after this file.
function(pellorix_client_test_dependency)
  if(TARGET ipcserver_test)
    add_dependencies(ipcserver_test pellorix-client)
  endif()
endfunction()
cmake_language(DEFER CALL pellorix_client_test_dependency)
