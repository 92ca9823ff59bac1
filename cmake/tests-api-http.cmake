# Every test of the service link may talk to the in-process HTTP/HTTPS server.
foreach(src ${unit_tests})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(api_${name} PRIVATE tracker_http_test_server)
endforeach()
if(TARGET api_standin_test)
  target_compile_definitions(api_standin_test PRIVATE TRACKER_STANDIN="${CMAKE_SOURCE_DIR}/tests/standin/service_standin.py")
endif()
