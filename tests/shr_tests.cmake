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

# The server's lifecycle in real processes: fork, calls after the end.
add_executable(lifecycle_host ${CMAKE_CURRENT_LIST_DIR}/host/lifecycle_host.cpp)
target_include_directories(lifecycle_host PRIVATE ${REGINA_INCLUDE_DIR})
target_compile_options(lifecycle_host PRIVATE ${ZODER_WARNINGS})
target_link_libraries(lifecycle_host PRIVATE ${REGINA_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
add_library(fini_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/host/fini_probe.cpp)
add_dependencies(lifecycle_host fini_probe)
target_compile_definitions(lifecycle_host PRIVATE FINI_PROBE="$<TARGET_FILE:fini_probe>")
foreach(c IN ITEMS exit-starter exit-other fork pthread-exit-main-first pthread-exit-main-last
    pthread-exit-together)
  add_test(NAME host.lifecycle_${c} COMMAND lifecycle_host ${c}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tmp)
  set_tests_properties(host.lifecycle_${c} PROPERTIES TIMEOUT 120
    ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>"
    PASS_REGULAR_EXPRESSION "lifecycle ${c}: passed" FAIL_REGULAR_EXPRESSION "FAIL")
endforeach()
# Forks timed against the server's start, held there by the layer's seam.
add_executable(fork_start_host ${CMAKE_CURRENT_LIST_DIR}/host/fork_start_host.cpp)
target_compile_options(fork_start_host PRIVATE ${ZODER_WARNINGS})
target_link_libraries(fork_start_host PRIVATE zoder_core)
set(ZODER_FORK_START_TESTS "")
foreach(c IN ITEMS waits-for-start start-outlasts-fork child-start-never-ends)
  add_test(NAME host.fork_start_${c} COMMAND fork_start_host ${c})
  list(APPEND ZODER_FORK_START_TESTS host.fork_start_${c})
  set_tests_properties(host.fork_start_${c} PROPERTIES TIMEOUT 120
    PASS_REGULAR_EXPRESSION "fork_start ${c}: passed" FAIL_REGULAR_EXPRESSION "FAIL")
endforeach()
zoder_rexx_test(shr_tails shr_tails.rexx PASS "shr_tails: all passed")
add_test(NAME host.shr_memory COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/host/memory_test.sh
  ${CMAKE_CURRENT_LIST_DIR}/host ${CMAKE_CURRENT_LIST_DIR}/rexx/lib)
set_tests_properties(host.shr_memory PROPERTIES TIMEOUT 120
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>"
  PASS_REGULAR_EXPRESSION "memory: (all passed|skipped)" FAIL_REGULAR_EXPRESSION "FAIL")
# Compound names against the same names as plain REXX variables: the table,
# once with each of its sections first in a process of its own, and random
# programs, each in a process of its own.
zoder_rexx_test(shr_tails_table shr_tails_table.rexx PASS "shr_tails_table: [0-9]+ checks, all passed")
foreach(first IN ITEMS Shapes Bytes Written)
  zoder_rexx_test(shr_tails_table_${first} shr_tails_table.rexx PROGRAM_ARGS ${first}
    PASS "shr_tails_table: [0-9]+ checks, all passed")
endforeach()
add_test(NAME host.shr_tails_random COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/rexx/shr_tails_random.sh
  ${CMAKE_CURRENT_LIST_DIR}/rexx/shr_tails_table.rexx 1 32 400 ${REGINA_PROGRAM})
set_tests_properties(host.shr_tails_random PROPERTIES TIMEOUT 300
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>;REGINA_MACROS=${CMAKE_CURRENT_LIST_DIR}/rexx/lib"
  PASS_REGULAR_EXPRESSION "shr_tails_random: 32 programs passed" FAIL_REGULAR_EXPRESSION "FAIL")
target_sources(unit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/unit/pool_request_test.cpp)
target_sources(unit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/unit/session_slice_test.cpp)
