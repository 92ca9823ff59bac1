# The real program, built with a Minisign key made here (the signing key of shipped updates is not in this
# repository) and a manifest address on a test host name, which the tests serve through a proxy on
# 127.0.0.1. Each case installs a signed package that must not leave the program broken.
if(TARGET tracker_main)
  find_program(TRACKER_MINISIGN minisign REQUIRED)
  set(update_e2e_dir ${CMAKE_BINARY_DIR}/update-e2e)
  if(NOT EXISTS ${update_e2e_dir}/key.pub OR NOT EXISTS ${update_e2e_dir}/key.sec)
    file(MAKE_DIRECTORY ${update_e2e_dir})
    execute_process(COMMAND ${TRACKER_MINISIGN} -G -f -W -p ${update_e2e_dir}/key.pub -s ${update_e2e_dir}/key.sec
                    RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "minisign could not make the update test key")
    endif()
  endif()
  tracker_update_identity(${CMAKE_BINARY_DIR}/generated/update_identity_e2e.cpp ${update_e2e_dir}/key.pub
                          "\"http://updates.tracker.test/download/tracker-latest.json\"")
  add_executable(solmere-tessark-tracker-update-e2e ${CMAKE_SOURCE_DIR}/src/main/main.cpp
                                                    ${CMAKE_BINARY_DIR}/generated/update_identity_e2e.cpp)
  target_link_libraries(solmere-tessark-tracker-update-e2e PRIVATE tracker_main)
  foreach(case other_machine failed_start)
    add_test(NAME e2e_update_${case}
             COMMAND ${TRACKER_TEST_SUPPORT}/with-desktop.sh /usr/bin/python3
                     ${CMAKE_SOURCE_DIR}/tests/e2e/update_e2e.py $<TARGET_FILE:solmere-tessark-tracker-update-e2e>
                     ${update_e2e_dir}/key.sec ${case})
    set_tests_properties(e2e_update_${case} PROPERTIES LABELS "desktop;e2e" TIMEOUT 180)
  endforeach()
endif()
