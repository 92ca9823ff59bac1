# The page in headless Chromium (tests/page). Needs node and the packages of tests/page, which scripts/test.sh
# installs with `npm ci`; without them the test fails rather than pass unseen.
find_program(TRACKER_NODE node REQUIRED)
add_test(NAME main_page COMMAND ${TRACKER_NODE} ${CMAKE_SOURCE_DIR}/tests/page/page.test.mjs
                                ${CMAKE_BINARY_DIR}/artifacts)
set_tests_properties(main_page PROPERTIES LABELS "page" TIMEOUT 300)
