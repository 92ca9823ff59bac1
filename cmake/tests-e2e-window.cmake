# The real program's window in a private desktop session.
tracker_test(NAME e2e_window SOURCES ${CMAKE_SOURCE_DIR}/tests/e2e/window_desktop_test.cpp
             LIBS tracker_shell DESKTOP TIMEOUT 180)
target_include_directories(e2e_window PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell)
target_compile_definitions(e2e_window PRIVATE TRACKER_PROGRAM="$<TARGET_FILE:solmere-tessark-tracker>")
add_dependencies(e2e_window solmere-tessark-tracker)
