# The kill test starts a small program that saves in a loop and ends it with SIGKILL.
add_executable(tracking_save_burst ${CMAKE_SOURCE_DIR}/tests/tracking/save_burst.cpp)
target_link_libraries(tracking_save_burst PRIVATE tracker_tracking tracker_test_support)
add_dependencies(tracking_saved_kill_test tracking_save_burst)
target_compile_definitions(tracking_saved_kill_test PRIVATE SAVE_BURST_PROGRAM="$<TARGET_FILE:tracking_save_burst>")
target_include_directories(tracking_save_burst PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
