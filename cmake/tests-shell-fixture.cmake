# The fixture page folder and the program that runs the real shell around it for the desktop tests.
tracker_embed_pages(OUTPUT fixture_pages FOLDER ${CMAKE_SOURCE_DIR}/tests/shell/pages FUNCTION tests::fixture_page_files)
add_library(tracker_fixture_pages STATIC ${fixture_pages})
target_link_libraries(tracker_fixture_pages PUBLIC tracker_shell)
target_include_directories(tracker_fixture_pages PUBLIC ${CMAKE_SOURCE_DIR}/src)

add_executable(shell_fixture_app ${CMAKE_SOURCE_DIR}/tests/shell/fixture_app.cpp)
target_link_libraries(shell_fixture_app PRIVATE tracker_fixture_pages tracker_main)

foreach(t shell_page_files_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE tracker_fixture_pages)
  endif()
endforeach()
if(TARGET shell_window_desktop_test)
  add_dependencies(shell_window_desktop_test shell_fixture_app)
  target_compile_definitions(shell_window_desktop_test PRIVATE
    FIXTURE_APP="$<TARGET_FILE:shell_fixture_app>"
    NOTIFICATION_RECORDER="${CMAKE_SOURCE_DIR}/tests/support/notification_recorder.py")
endif()
if(TARGET shell_icon_image_test)
  target_compile_definitions(shell_icon_image_test PRIVATE ICON_FILE="${CMAKE_SOURCE_DIR}/icons/icon.ico")
endif()

# The baseline window of scripts/figures-window.sh.
add_executable(shell_bare_window ${CMAKE_SOURCE_DIR}/tests/shell/bare_window.cpp)
target_link_libraries(shell_bare_window PRIVATE tracker_shell)
