# The handler tests use the shared test doubles of tests/support.
if(TARGET main_handlers_test)
  target_include_directories(main_handlers_test PRIVATE ${TRACKER_TEST_SUPPORT})
endif()
