# Stand-in programs that the tests start in place of real ones.
add_executable(pellorix-fake-openvpn tests/tools/fakeopenvpn.cpp)

# Test targets are made after this file.
function(pellorix_fake_openvpn_dependency)
  if(TARGET openvpnconnector_test)
    add_dependencies(openvpnconnector_test pellorix-fake-openvpn)
  endif()
  if(TARGET startuprecovery_test)
    add_dependencies(startuprecovery_test pellorix-fake-openvpn)
  endif()
  if(TARGET wireguardkeygen_test)
    add_dependencies(wireguardkeygen_test pellorix-harness)
  endif()
endfunction()
cmake_language(DEFER CALL pellorix_fake_openvpn_dependency)
