# Helper programs of the self-update tests: a stand-in for a newly installed program, and a small program that
# runs one real update attempt (so that its exit can be watched from outside).
add_executable(update_test_target ${CMAKE_SOURCE_DIR}/tests/update/update_target_main.cpp)
add_executable(update_test_runner ${CMAKE_SOURCE_DIR}/tests/update/update_runner_main.cpp)
target_link_libraries(update_test_runner PRIVATE tracker_update)
foreach(t update_linux_installer_test update_updater_install_test update_elf_check_test)
  if(TARGET ${t})
    add_dependencies(${t} update_test_target update_test_runner)
    target_compile_definitions(${t} PRIVATE
      UPDATE_TEST_TARGET="$<TARGET_FILE:update_test_target>"
      UPDATE_TEST_RUNNER="$<TARGET_FILE:update_test_runner>")
  endif()
endforeach()
# The in-process HTTP/HTTPS test server: on 127.0.0.1, and with a CA the system does not trust to show that the
# updater's client checks certificates.
foreach(t update_updater_test update_updater_install_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE tracker_http_test_server)
  endif()
endforeach()
if(TARGET update_windows_installer_test)
  target_link_libraries(update_windows_installer_test PRIVATE tracker_update_windows)
endif()
