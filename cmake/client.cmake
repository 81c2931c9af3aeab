# The command-line client of the daemon's socket (tests and the demo use it).
add_executable(pellorix-client tools/client/main.cpp)
target_link_libraries(pellorix-client PRIVATE pellorix_foundation)

# The client sends any text it is given, so only a development build signs it
# (daemon.cmake calls this once the signing is set up): with a release key it
# stays unsigned and the daemon does not serve it.
function(pellorix_sign_client)
  get_filename_component(key "${PELLORIX_CODESIGN_KEY}" REALPATH)
  get_filename_component(development "${CMAKE_SOURCE_DIR}/keys/development-codesign-private.pem" REALPATH)
  if(key STREQUAL development)
    pellorix_sign(pellorix-client)
  else()
    message(STATUS "pellorix-client is a development tool: not signed with ${PELLORIX_CODESIGN_KEY}")
    # A signature of an earlier development build must not stay beside it.
    set_property(TARGET pellorix-client APPEND PROPERTY LINK_DEPENDS "${CMAKE_BINARY_DIR}/codesign-identity.txt")
    add_custom_command(TARGET pellorix-client POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E rm -f "$<TARGET_FILE:pellorix-client>.sig"
      VERBATIM)
  endif()
endfunction()

# The IPC server tests run the client; test targets are made after this file.
function(pellorix_client_test_dependency)
  if(TARGET ipcserver_test)
    add_dependencies(ipcserver_test pellorix-client)
  endif()
endfunction()
cmake_language(DEFER CALL pellorix_client_test_dependency)
