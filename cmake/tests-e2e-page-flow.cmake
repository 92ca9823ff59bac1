# The page inside the real program, driven with the pointer and the keyboard against a service stand-in:
# link, log a win, pick the opponent, both uploads. Screenshots of each state go to the artefact folder.
if(TARGET solmere-tessark-tracker)
  add_test(NAME e2e_page_flow
           COMMAND ${TRACKER_TEST_SUPPORT}/with-desktop.sh /usr/bin/python3
                   ${CMAKE_SOURCE_DIR}/tests/e2e/page_flow_e2e.py $<TARGET_FILE:solmere-tessark-tracker>
                   ${CMAKE_BINARY_DIR}/artifacts)
  set_tests_properties(e2e_page_flow PROPERTIES LABELS "desktop;e2e" TIMEOUT 240)
  # A thousand Legendaries and twenty matches: the keyboard focus survives the redraws and a key press is sent.
  add_test(NAME e2e_page_busy
           COMMAND ${TRACKER_TEST_SUPPORT}/with-desktop.sh /usr/bin/python3
                   ${CMAKE_SOURCE_DIR}/tests/e2e/page_flow_e2e.py $<TARGET_FILE:solmere-tessark-tracker>
                   ${CMAKE_BINARY_DIR}/artifacts busy_page)
  set_tests_properties(e2e_page_busy PROPERTIES LABELS "desktop;e2e" TIMEOUT 240)
endif()
