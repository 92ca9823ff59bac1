# A certificate authority of the tests' own, made at build time with the openssl program, and the server
# certificates it signs:
#   ca.pem / ca.key                  the test CA
#   server.pem / server.key          for 127.0.0.1 and localhost, signed by the CA
#   wrong-host.pem / wrong-host.key  signed by the CA for another host name
#
# tracker_test_ca(TARGET <name> DIR <folder>)
# Adds the custom target <name> that makes these files in <folder>.
find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(TRACKER_TEST_CA_EXTENSIONS ${CMAKE_CURRENT_LIST_DIR}/test-ca-server.ext)

function(tracker_test_ca)
  cmake_parse_arguments(C "" "TARGET;DIR" "" ${ARGN})
  set(dir ${C_DIR})
  set(ext ${TRACKER_TEST_CA_EXTENSIONS})
  set(outputs ${dir}/ca.pem ${dir}/server.pem ${dir}/server.key ${dir}/wrong-host.pem ${dir}/wrong-host.key)
  set(ossl ${OPENSSL_PROGRAM})
  set(ec -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${ossl} req -x509 ${ec} -keyout ${dir}/ca.key -out ${dir}/ca.pem -days 3650
            -subj "/CN=Tracker Test CA" -addext "basicConstraints=critical,CA:TRUE"
            -addext "keyUsage=critical,keyCertSign,cRLSign"
    COMMAND ${ossl} req ${ec} -keyout ${dir}/server.key -out ${dir}/server.csr -subj "/CN=127.0.0.1"
            -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
    COMMAND ${ossl} x509 -req -in ${dir}/server.csr -CA ${dir}/ca.pem -CAkey ${dir}/ca.key
            -CAcreateserial -out ${dir}/server.pem -days 3650 -copy_extensions copyall -extfile ${ext}
    COMMAND ${ossl} req ${ec} -keyout ${dir}/wrong-host.key -out ${dir}/wrong-host.csr
            -subj "/CN=wrong.example.invalid" -addext "subjectAltName=DNS:wrong.example.invalid"
    COMMAND ${ossl} x509 -req -in ${dir}/wrong-host.csr -CA ${dir}/ca.pem -CAkey ${dir}/ca.key
            -CAcreateserial -out ${dir}/wrong-host.pem -days 3650 -copy_extensions copyall -extfile ${ext}
    DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_FILE} ${ext}
    COMMENT "Making the test CA and server certificates"
    VERBATIM)
  add_custom_target(${C_TARGET} DEPENDS ${outputs})
endfunction()
