# REXX-level tests: real programs loading the built library from the build
# directory as Regina's add-on directory, the way users load the installed
# one. RUNNER is regina (default) or zoder-run; ARGS go to the runner.
function(zoder_rexx_test name program)
  cmake_parse_arguments(T "" "RUNNER;TIMEOUT;PASS" "ARGS;PROGRAM_ARGS" ${ARGN})
  if(NOT T_RUNNER OR T_RUNNER STREQUAL "regina")
    set(cmd ${REGINA_PROGRAM} ${T_ARGS} ${ZODER_REXX_DIR}/${program} ${T_PROGRAM_ARGS})
  else()
    set(cmd $<TARGET_FILE:zoder-run> ${T_ARGS} ${ZODER_REXX_DIR}/${program} ${T_PROGRAM_ARGS})
  endif()
  add_test(NAME rexx.${name} COMMAND ${cmd} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(rexx.${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>;REGINA_MACROS=${ZODER_REXX_DIR}/lib;ZODER_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp")
  if(T_PASS)
    # Output must show it, and no check may have failed.
    set_tests_properties(rexx.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${T_PASS}"
      FAIL_REGULAR_EXPRESSION "FAIL|failed|Error")
  endif()
endfunction()

# Registration and loading.
zoder_rexx_test(registration registration.rexx)
zoder_rexx_test(one_library one_library.rexx)

# Shared variables.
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
zoder_rexx_test(shr_tails shr_tails.rexx PASS "shr_tails: all passed")
# Compound names against the same names as plain REXX variables: the table,
# once with each of its sections first in a process of its own, and random
# programs, each in a process of its own.
zoder_rexx_test(shr_tails_table shr_tails_table.rexx PASS "shr_tails_table: [0-9]+ checks, all passed")
foreach(first IN ITEMS Shapes Bytes Written)
  zoder_rexx_test(shr_tails_table_${first} shr_tails_table.rexx PROGRAM_ARGS ${first}
    PASS "shr_tails_table: [0-9]+ checks, all passed")
endforeach()
add_test(NAME host.shr_tails_random COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/shr_tails_random.sh
  ${CMAKE_CURRENT_LIST_DIR}/shr_tails_table.rexx 1 32 400 ${REGINA_PROGRAM})
set_tests_properties(host.shr_tails_random PROPERTIES TIMEOUT 300
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>;REGINA_MACROS=${CMAKE_CURRENT_LIST_DIR}/lib"
  PASS_REGULAR_EXPRESSION "shr_tails_random: 32 programs passed" FAIL_REGULAR_EXPRESSION "FAIL")

# Profiles.
zoder_rexx_test(prf_files prf_files.rexx)
zoder_rexx_test(prf_threads prf_threads.rexx RUNNER zoder-run ARGS -t 4 -r 3 PROGRAM_ARGS 15
  TIMEOUT 600)  # long under valgrind

# Reliability: the long-value test and the multi-thread soak: 8 threads, a
# fixed count of operations each; the count is kept small enough for
# valgrind, which runs this test too.
zoder_rexx_test(reliability reliability.rexx)
set(ZODER_SOAK_OPERATIONS 1500 CACHE STRING "Operations per thread of the soak")
zoder_rexx_test(soak soak.rexx RUNNER zoder-run ARGS -t 8 PROGRAM_ARGS ${ZODER_SOAK_OPERATIONS}
                TIMEOUT 600)

# The demo that scripts/demo.sh runs prints what it says.
zoder_rexx_test(demo ../../examples/demo.rexx
  PASS "^Shared variables
  first set of GREETING returns: ERROR: \\(as the first set of any name does\\)
  second set returns:          \\[\\]
  fetch \\(any case\\):            Hello, world
  a 1,000,000-byte value comes back whole: 1
  ROW.i, with i shared:        seventh row
  after a drop:                GREETING
Profiles
  open: /tmp/zoder-demo-[0-9]+\\.ini
  flush returns \\[\\]
  close returns \\[\\]
Done.
$")

if(ZODER_SANITIZE MATCHES "thread")
  # The runtime starts a thread of its own when it sees fit, so thread
  # counts say nothing here; the other builds check them.
  foreach(t IN ITEMS rexx.one_library rexx.shr_drop_first rexx.shr_threads)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "ZODER_TEST_COUNT_THREADS=0")
  endforeach()
  # Regina crashes in ADDRESS SYSTEM (its fork) under this runtime; these
  # programs prepare and inspect files through the shell. The profile
  # table's threading is checked here by its unit tests.
  set_tests_properties(rexx.prf_files rexx.prf_threads rexx.demo PROPERTIES DISABLED TRUE)
endif()
