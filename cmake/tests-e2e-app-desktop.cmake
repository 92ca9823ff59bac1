# The real program on a real desktop: each case runs in a private session of its own (Xvfb, session bus,
# keyring) with a synthetic game cache, a service stand-in on 127.0.0.1 and a test StatusNotifierWatcher.
if(TARGET solmere-tessark-tracker)
  foreach(case tray_menu close_hides shortcut_records grab_conflict grab_conflict_both
          data_folder_is_a_file first_run
          watcher_new_match second_copy second_copy_other_bus no_tray_host layout_change)
    add_test(NAME e2e_app_${case}
             COMMAND ${TRACKER_TEST_SUPPORT}/with-desktop.sh /usr/bin/python3
                     ${CMAKE_SOURCE_DIR}/tests/e2e/app_e2e.py $<TARGET_FILE:solmere-tessark-tracker> ${case})
    set_tests_properties(e2e_app_${case} PROPERTIES LABELS "desktop;e2e" TIMEOUT 180)
  endforeach()
endif()
