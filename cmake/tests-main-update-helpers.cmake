# Helper programs of the self-update tests: a stand-in for a newly installed program, and a small program that
# runs one real update attempt (so that its exit can be watched from outside).
add_executable(update_test_target ${CMAKE_SOURCE_DIR}/tests/main/update_target_main.cpp)
add_executable(update_test_runner ${CMAKE_SOURCE_DIR}/tests/main/update_runner_main.cpp)
target_link_libraries(update_test_runner PRIVATE tracker_main)
foreach(t main_installer_test main_updater_install_test)
  if(TARGET ${t})
    add_dependencies(${t} update_test_target update_test_runner)
    target_compile_definitions(${t} PRIVATE
      UPDATE_TEST_TARGET="$<TARGET_FILE:update_test_target>"
      UPDATE_TEST_RUNNER="$<TARGET_FILE:update_test_runner>")
  endif()
endforeach()
# The HTTPS test server (a CA the system does not trust) shows that the updater's client checks certificates.
if(TARGET main_updater_test AND TARGET tracker_http_test_server)
  target_link_libraries(main_updater_test PRIVATE tracker_http_test_server)
endif()
