# The tray and shortcut tests drive helper scripts from tests/support.
foreach(t shell_tray_desktop_test shell_shortcuts_desktop_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE TRACKER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
endforeach()
