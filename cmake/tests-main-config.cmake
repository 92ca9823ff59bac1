if(TARGET main_app_config_test)
  target_compile_definitions(main_app_config_test PRIVATE UPDATE_PUBKEY_FILE="${TRACKER_UPDATE_PUBKEY_FILE}")
endif()
