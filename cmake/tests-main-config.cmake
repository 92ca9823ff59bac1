if(TARGET main_app_config_test)
  target_compile_definitions(main_app_config_test PRIVATE UPDATE_PUBKEY_FILE="${TRACKER_UPDATE_PUBKEY_FILE}"
                                                        PAGE_STYLE_FILE="${CMAKE_SOURCE_DIR}/ui/style.css")
endif()
