target_sources(unit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/unit/server_test.cpp)
zoder_rexx_test(shr_values shr_values.rexx)
zoder_rexx_test(shr_values_host shr_values.rexx RUNNER zoder-run)
zoder_rexx_test(shr_drop_first shr_drop_first.rexx)
zoder_rexx_test(shr_threads shr_threads.rexx RUNNER zoder-run ARGS -t 8 PROGRAM_ARGS 8)
zoder_rexx_test(shr_runs shr_runs.rexx RUNNER zoder-run ARGS -r 5 PROGRAM_ARGS 5
  PASS "run 5 saw 4 earlier runs")
# Long under valgrind, which runs one thread at a time.
zoder_rexx_test(shr_stress shr_stress.rexx RUNNER zoder-run ARGS -t 8 -r 3 PROGRAM_ARGS 4000
  TIMEOUT 600)
zoder_rexx_test(shr_staggered shr_staggered.rexx RUNNER zoder-run ARGS -t 8 -r 2 PROGRAM_ARGS 300
  TIMEOUT 600)
