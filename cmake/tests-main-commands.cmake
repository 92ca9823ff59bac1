# The command tests use the shared doubles and link against the in-process HTTP server on 127.0.0.1.
if(TARGET main_commands_test)
  target_include_directories(main_commands_test PRIVATE ${TRACKER_TEST_SUPPORT})
  target_link_libraries(main_commands_test PRIVATE tracker_http_test_server)
endif()
