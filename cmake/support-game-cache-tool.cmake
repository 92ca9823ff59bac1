# A command-line front of the synthetic game cache generator, for local runs and scripts/figures-idle.sh.
add_executable(make_game_cache ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_game_cache.cpp)
target_link_libraries(make_game_cache PRIVATE tracker_test_support)
