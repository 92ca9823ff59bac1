# The token store when the Secret Service cannot be asked: the same test program, once with a bus address that
# points at nothing and once with the collection locked.
foreach(mode unreachable locked)
  add_test(NAME shell_secret_store_${mode}_desktop_test
           COMMAND ${TRACKER_TEST_SUPPORT}/with-desktop.sh env TRACKER_STORE_MODE=${mode}
                   $<TARGET_FILE:shell_secret_store_desktop_test> --gtest_filter=StoreCannotBeAsked.*)
  set_tests_properties(shell_secret_store_${mode}_desktop_test PROPERTIES LABELS desktop TIMEOUT 120)
endforeach()
