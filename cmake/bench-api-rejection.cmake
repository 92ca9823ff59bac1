# The memory benchmark of large replies reads one of them from the in-process HTTP server.
if(TARGET bench_rejection_memory_bench)
  target_link_libraries(bench_rejection_memory_bench PRIVATE tracker_http_test_server)
endif()
