target_sources(unit_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/unit/profile_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit/profile_os_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit/profile_lifecycle_test.cpp)
zoder_rexx_test(prf_files prf_files.rexx)
zoder_rexx_test(prf_threads prf_threads.rexx RUNNER zoder-run ARGS -t 4 -r 3 PROGRAM_ARGS 15
  TIMEOUT 600)  # long under valgrind
