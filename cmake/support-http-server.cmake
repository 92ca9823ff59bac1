# The in-process HTTP/HTTPS test server (tests/support/http_*.cpp) as its own library, so that only the tests
# that use it link OpenSSL, and the test certificates it serves, made at build time with openssl:
#   ca.pem / ca.key               the test CA
#   server.pem / server.key       for 127.0.0.1 and localhost, signed by the CA
#   wrong-host.pem / wrong-host.key  signed by the CA for another host name
find_package(OpenSSL REQUIRED)
find_program(OPENSSL_PROGRAM openssl REQUIRED)
find_package(ZLIB REQUIRED)

file(GLOB http_support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/http_*.cpp)
get_target_property(support_sources tracker_test_support SOURCES)
list(REMOVE_ITEM support_sources ${http_support_sources})
set_target_properties(tracker_test_support PROPERTIES SOURCES "${support_sources}")

set(cert_dir ${CMAKE_CURRENT_BINARY_DIR}/test-certs)
set(cert_outputs ${cert_dir}/ca.pem ${cert_dir}/server.pem ${cert_dir}/server.key ${cert_dir}/wrong-host.pem
                 ${cert_dir}/wrong-host.key)
set(ossl ${OPENSSL_PROGRAM})
set(ec -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
add_custom_command(
  OUTPUT ${cert_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${cert_dir}
  COMMAND ${ossl} req -x509 ${ec} -keyout ${cert_dir}/ca.key -out ${cert_dir}/ca.pem -days 3650
          -subj "/CN=Tracker Test CA" -addext "basicConstraints=critical,CA:TRUE"
          -addext "keyUsage=critical,keyCertSign,cRLSign"
  COMMAND ${ossl} req ${ec} -keyout ${cert_dir}/server.key -out ${cert_dir}/server.csr -subj "/CN=127.0.0.1"
          -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
  COMMAND ${ossl} x509 -req -in ${cert_dir}/server.csr -CA ${cert_dir}/ca.pem -CAkey ${cert_dir}/ca.key
          -CAcreateserial -out ${cert_dir}/server.pem -days 3650 -copy_extensions copyall
          -extfile ${CMAKE_CURRENT_LIST_DIR}/support-http-server.ext
  COMMAND ${ossl} req ${ec} -keyout ${cert_dir}/wrong-host.key -out ${cert_dir}/wrong-host.csr
          -subj "/CN=wrong.example.invalid" -addext "subjectAltName=DNS:wrong.example.invalid"
  COMMAND ${ossl} x509 -req -in ${cert_dir}/wrong-host.csr -CA ${cert_dir}/ca.pem -CAkey ${cert_dir}/ca.key
          -CAcreateserial -out ${cert_dir}/wrong-host.pem -days 3650 -copy_extensions copyall
          -extfile ${CMAKE_CURRENT_LIST_DIR}/support-http-server.ext
  DEPENDS ${CMAKE_CURRENT_LIST_FILE} ${CMAKE_CURRENT_LIST_DIR}/support-http-server.ext
  COMMENT "Making the test CA and server certificates"
  VERBATIM)
add_custom_target(tracker_test_certs DEPENDS ${cert_outputs})

add_library(tracker_http_test_server STATIC ${http_support_sources})
add_dependencies(tracker_http_test_server tracker_test_certs)
target_compile_definitions(tracker_http_test_server PUBLIC TRACKER_TEST_CERT_DIR="${cert_dir}")
target_include_directories(tracker_http_test_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tracker_http_test_server PUBLIC tracker_base OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
