add_test(NAME host.zoder_run COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/host/zoder_run_test.sh
  $<TARGET_FILE:zoder-run> ${CMAKE_CURRENT_LIST_DIR}/host)
set_tests_properties(host.zoder_run PROPERTIES TIMEOUT 60
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>")
