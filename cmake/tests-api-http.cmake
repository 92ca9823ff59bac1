# Every test of the service link may talk to the in-process HTTP/HTTPS server.
foreach(src ${unit_tests})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(api_${name} PRIVATE tracker_http_test_server)
endforeach()
