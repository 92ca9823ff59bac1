# Registering tests. Each test folder's CMakeLists.txt calls these once per test.
#
# tracker_test(NAME <name> SOURCES <file>...
#              [LIBS <library>...] [DEFINES <NAME=value>...] [DEPENDS <target>...]
#              [LABELS <label>...] [DESKTOP] [TIMEOUT <seconds>])
# Builds the GoogleTest program <name> from SOURCES and runs it. LIBS are linked besides GoogleTest, DEFINES
# are compile definitions of the test alone, DEPENDS are targets the test runs (built before it). A DESKTOP
# test runs inside its own private desktop session (Xvfb, a D-Bus session bus, a fresh HOME with an unlocked
# gnome-keyring): see tests/support/desktop/with-desktop.sh. Labels: "unit" or "desktop", then LABELS.
function(tracker_test)
  cmake_parse_arguments(T "DESKTOP" "NAME;TIMEOUT" "SOURCES;LIBS;DEFINES;DEPENDS;LABELS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tracker_test(${T_NAME}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_DEFINES)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINES})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  set(command $<TARGET_FILE:${T_NAME}>)
  set(kind unit)
  if(T_DESKTOP)
    set(kind desktop)
  endif()
  _tracker_add_test(${T_NAME} ${kind} "${T_TIMEOUT}" "${T_LABELS}" ${command})
endfunction()

# tracker_test_command(NAME <name> COMMAND <program> <argument>...
#                      [LABELS <label>...] [DESKTOP [SESSION_OPTIONS <option>...]] [TIMEOUT <seconds>])
# Runs a command as a test (a script, or a test program of another test with other arguments). A DESKTOP test
# runs in its own desktop session, started with SESSION_OPTIONS (see with-desktop.sh). Labels: "desktop" for a
# DESKTOP test, then LABELS.
function(tracker_test_command)
  cmake_parse_arguments(T "DESKTOP" "NAME;TIMEOUT" "COMMAND;LABELS;SESSION_OPTIONS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tracker_test_command(${T_NAME}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  set(kind "")
  set(command ${T_COMMAND})
  if(T_DESKTOP)
    set(kind desktop)
    list(PREPEND command ${T_SESSION_OPTIONS})
  endif()
  _tracker_add_test(${T_NAME} "${kind}" "${T_TIMEOUT}" "${T_LABELS}" ${command})
endfunction()

function(_tracker_add_test name kind timeout labels)
  set(command ${ARGN})
  if(kind STREQUAL "desktop")
    list(PREPEND command ${TRACKER_WITH_DESKTOP})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  if(NOT timeout)
    set(timeout 300)
  endif()
  set(all_labels ${kind} ${labels})
  set_tests_properties(${name} PROPERTIES LABELS "${all_labels}" TIMEOUT ${timeout})
endfunction()
