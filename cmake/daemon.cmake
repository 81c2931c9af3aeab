# The daemon executable, its embedded property lists and the signing of the
# daemon and of its client.

set(PELLORIX_TEAM_IDENTIFIER "PX7VELMORA"
    CACHE STRING "Team identifier the build signs the daemon and its client with")
set(PELLORIX_CODESIGN_KEY "${CMAKE_SOURCE_DIR}/keys/development-codesign-private.pem"
    CACHE FILEPATH "Ed25519 private key (PEM) the build signs with; a release passes its own")

# The identifier is one line of the .sig and a quoted text in Info.plist.
if(NOT PELLORIX_TEAM_IDENTIFIER MATCHES "^[A-Za-z0-9._-]+$")
  message(FATAL_ERROR "PELLORIX_TEAM_IDENTIFIER must be letters, digits, '.', '_' or '-'")
endif()

set(PELLORIX_PLIST_DIR "${CMAKE_BINARY_DIR}/plists")
configure_file("${CMAKE_SOURCE_DIR}/service/plists/launchd.plist" "${PELLORIX_PLIST_DIR}/launchd.plist" COPYONLY)
configure_file("${CMAKE_SOURCE_DIR}/service/plists/Info.plist.in" "${PELLORIX_PLIST_DIR}/Info.plist" @ONLY)

add_executable(com.velmora.Pellorix service/main.cpp)
target_link_libraries(com.velmora.Pellorix PRIVATE pellorix_service)
target_compile_definitions(com.velmora.Pellorix PRIVATE PELLORIX_PLIST_DIR="${PELLORIX_PLIST_DIR}")
# The assembler reads the lists: a changed list rebuilds main.cpp's object.
set_source_files_properties(service/main.cpp PROPERTIES
  OBJECT_DEPENDS "${PELLORIX_PLIST_DIR}/launchd.plist;${PELLORIX_PLIST_DIR}/Info.plist")

set(PELLORIX_CODESIGN_TOOL "${CMAKE_SOURCE_DIR}/tools/codesign")
# Signing runs after a link: another team or key relinks the signed targets.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/codesign-identity.txt"
     CONTENT "${PELLORIX_TEAM_IDENTIFIER}\n${PELLORIX_CODESIGN_KEY}\n" @ONLY)
function(pellorix_sign target)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    "${CMAKE_BINARY_DIR}/codesign-identity.txt" "${PELLORIX_CODESIGN_KEY}" "${PELLORIX_CODESIGN_TOOL}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${PELLORIX_CODESIGN_TOOL}" --key "${PELLORIX_CODESIGN_KEY}"
            --team "${PELLORIX_TEAM_IDENTIFIER}" "$<TARGET_FILE:${target}>"
    COMMENT "Signing ${target} for team ${PELLORIX_TEAM_IDENTIFIER}"
    VERBATIM)
endfunction()

pellorix_sign(com.velmora.Pellorix)
if(TARGET pellorix-client)
  pellorix_sign_client()
endif()

# Test targets are made after this file: the end-to-end test runs the signed
# daemon and client, the service test the client.
function(pellorix_daemon_test_dependencies)
  if(TARGET daemon_e2e_test)
    add_dependencies(daemon_e2e_test com.velmora.Pellorix)
  endif()
  if(TARGET pellorix-client)
    foreach(test daemon_e2e_test service_test)
      if(TARGET ${test})
        add_dependencies(${test} pellorix-client)
      endif()
    endforeach()
  endif()
endfunction()
cmake_language(DEFER CALL pellorix_daemon_test_dependencies)
