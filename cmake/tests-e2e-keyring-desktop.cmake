# The real program with a credential store that does not play along: a Secret Service that never answers (a
# session without gnome-keyring), and gnome-keyring with its collection locked and no prompter.
if(TARGET solmere-tessark-tracker)
  foreach(case silent_keyring locked_keyring unlink_locked)
    set(session_options)
    if(case STREQUAL "silent_keyring")
      set(session_options --no-keyring)
    endif()
    add_test(NAME e2e_keyring_${case}
             COMMAND ${TRACKER_TEST_SUPPORT}/with-desktop.sh ${session_options} /usr/bin/python3
                     ${CMAKE_SOURCE_DIR}/tests/e2e/keyring_e2e.py $<TARGET_FILE:solmere-tessark-tracker> ${case})
    set_tests_properties(e2e_keyring_${case} PROPERTIES LABELS "desktop;e2e" TIMEOUT 240)
  endforeach()
endif()
