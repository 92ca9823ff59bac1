# The drain benchmark uploads to the in-process HTTP server.
if(TARGET bench_drain_bench)
  target_link_libraries(bench_drain_bench PRIVATE tracker_http_test_server)
endif()
