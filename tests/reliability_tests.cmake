# Reliability: regressions from fuzzing and sanitizer runs, the long-value
# REXX test, the multi-thread soak, and what sanitizer builds need to run
# the REXX-level tests (Regina itself is not instrumented).
target_sources(unit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/unit/reliability_test.cpp)

zoder_rexx_test(reliability reliability.rexx)

# The end of a process whose main ends with pthread_exit, case by case, a
# fork after the end and during exit(), and exit() while threads call (the
# host is built with the server's lifecycle tests).
set(ZODER_PTHREAD_EXIT_CASES exit-fork pthread-exit-plain-last pthread-exit-worker-only
  pthread-exit-worker-first pthread-exit-load-only pthread-exit-one-descriptor
  pthread-exit-no-descriptor pthread-exit-never-a-descriptor pthread-exit-chain pthread-exit-ids pthread-exit-ending
  pthread-exit-no-proc pthread-exit-late-handler pthread-exit-forked-plain-last
  pthread-exit-forked-main-last exit-join-atexit exit-join-destructor
  exit-join-first-calls fork-during-exit)
foreach(c IN LISTS ZODER_PTHREAD_EXIT_CASES)
  add_test(NAME host.lifecycle_${c} COMMAND lifecycle_host ${c}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tmp)
  set_tests_properties(host.lifecycle_${c} PROPERTIES TIMEOUT 180
    ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>"
    PASS_REGULAR_EXPRESSION "lifecycle ${c}: (passed|skipped)" FAIL_REGULAR_EXPRESSION "FAIL")
endforeach()
# The host's signals are the host's: plain regina under 1,000 of each.
add_test(NAME host.lifecycle_signals-regina COMMAND lifecycle_host signals-regina
  ${REGINA_PROGRAM} ${CMAKE_CURRENT_LIST_DIR}/host/host_signals.rexx
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.lifecycle_signals-regina PROPERTIES TIMEOUT 300
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>"
  PASS_REGULAR_EXPRESSION "lifecycle signals-regina: passed" FAIL_REGULAR_EXPRESSION "FAIL")
# One SIGHUP in each of many runs that call the package in a loop, under
# plain regina and on one thread of an embedding host, on 1, 2 and all CPUs.
foreach(cpus 1 2 0)
  add_test(NAME host.lifecycle_sighup-regina-${cpus} COMMAND lifecycle_host sighup-regina
    ${REGINA_PROGRAM} ${CMAKE_CURRENT_LIST_DIR}/host/host_sighup.rexx ${cpus}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tmp)
  add_test(NAME host.lifecycle_sighup-host-${cpus} COMMAND lifecycle_host sighup-host
    ${CMAKE_CURRENT_LIST_DIR}/host/host_sighup.rexx ${cpus}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tmp)
  set_tests_properties(host.lifecycle_sighup-regina-${cpus} host.lifecycle_sighup-host-${cpus}
    PROPERTIES TIMEOUT 600 ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>"
    PASS_REGULAR_EXPRESSION "lifecycle sighup-(regina|host): passed" FAIL_REGULAR_EXPRESSION "FAIL")
endforeach()

# 8 threads, a fixed count of operations each; the count is kept small enough
# for valgrind, which runs this test too.
set(ZODER_SOAK_OPERATIONS 1500 CACHE STRING "Operations per thread of the soak")
zoder_rexx_test(soak soak.rexx RUNNER zoder-run ARGS -t 8 PROGRAM_ARGS ${ZODER_SOAK_OPERATIONS}
                TIMEOUT 600)

# Sanitizer builds: the REXX tests run `regina` (not instrumented) or
# zoder-run, and either loads the instrumented libzoder.so. The runtime must
# be in the process before anything else, so it is preloaded.
set(ZODER_SANITIZER_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/sanitizer)
if(ZODER_SANITIZE)
  set(san_env "")
  if(ZODER_SANITIZE MATCHES "address")
    set(runtime libasan.so)
    # intercept_tls_get_addr=0: this runtime (GCC 12) misreads the dynamic
    # TLS of threads under glibc 2.36 and the leak check at exit crashes on it.
    list(APPEND san_env
      "ASAN_OPTIONS=intercept_tls_get_addr=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
      "LSAN_OPTIONS=suppressions=${ZODER_SANITIZER_SUPPRESSIONS}/lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  elseif(ZODER_SANITIZE MATCHES "thread")
    set(runtime libtsan.so)
    list(APPEND san_env
      "TSAN_OPTIONS=suppressions=${ZODER_SANITIZER_SUPPRESSIONS}/tsan.supp:halt_on_error=1:second_deadlock_stack=1")
  endif()
  if(runtime)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
      message(FATAL_ERROR "ZODER_SANITIZE=${ZODER_SANITIZE}: ${runtime} not found; build with GCC")
    endif()
    # Regina programs get the runtime preloaded; the host tests' scripts
    # (a shell, cmake) must not, so they are told where it is and preload it
    # for the programs they start themselves.
    get_property(all_tests DIRECTORY PROPERTY TESTS)
    foreach(t IN LISTS all_tests)
      if(t MATCHES "^rexx\\.")
        set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT ${san_env} "LD_PRELOAD=${runtime_path}")
      elseif(t MATCHES "^host\\.")
        set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT ${san_env} "ZODER_TEST_PRELOAD=${runtime_path}")
      endif()
    endforeach()
    if(ZODER_SANITIZE MATCHES "address")
      # Regina keeps the interpreter state of threads that have ended: these
      # hosts' leak check would judge Regina. The package's own storage is
      # judged by the unit tests.
      foreach(t IN ITEMS host.lifecycle_pthread-exit-main-first host.lifecycle_pthread-exit-main-last
          host.lifecycle_pthread-exit-together)
        set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=intercept_tls_get_addr=0:detect_leaks=0")
      endforeach()
      foreach(t IN LISTS ZODER_PROCESS_END_TESTS)
        set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=intercept_tls_get_addr=0:detect_leaks=0")
      endforeach()
      foreach(c IN LISTS ZODER_PTHREAD_EXIT_CASES)
        set(t host.lifecycle_${c})
        set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=intercept_tls_get_addr=0:detect_leaks=0")
      endforeach()
      # This runtime's allocator lock, held by a busy parent thread when the
      # fork happens, stays held in the child, whose first allocation on a
      # new thread then waits for ever: forks of a busy process are checked
      # in the other builds (the unit test's fork, with no busy allocator,
      # runs here too).
      set_tests_properties(host.lifecycle_fork PROPERTIES DISABLED TRUE)
    endif()
    if(ZODER_SANITIZE MATCHES "thread")
      # The runtime starts a thread of its own when it sees fit, so thread
      # counts say nothing here; the other builds check them.
      foreach(t IN ITEMS rexx.one_library rexx.shr_drop_first rexx.shr_threads host.install)
        set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "ZODER_TEST_COUNT_THREADS=0")
      endforeach()
      # Regina crashes in ADDRESS SYSTEM (its fork) under this runtime; these
      # programs prepare and inspect files through the shell. The profile
      # table's threading is checked here by its unit tests.
      set_tests_properties(rexx.prf_files rexx.prf_threads PROPERTIES DISABLED TRUE)
      # It defers a signal to a point of its own, and a handler that jumps
      # out from there (Regina's SIGHUP in a RexxStart program) breaks it.
      set_tests_properties(host.lifecycle_sighup-host-1 host.lifecycle_sighup-host-2
        host.lifecycle_sighup-host-0 PROPERTIES DISABLED TRUE)
      # This runtime starts no thread in a child of a multi-threaded fork,
      # and its own thread keeps a process whose main ended alive, as any
      # thread that never used the package would.
      set_tests_properties(host.lifecycle_fork host.lifecycle_pthread-exit-main-first
        host.lifecycle_pthread-exit-main-last host.lifecycle_pthread-exit-together
        PROPERTIES DISABLED TRUE)
      foreach(c IN LISTS ZODER_PTHREAD_EXIT_CASES)
        set_tests_properties(host.lifecycle_${c} PROPERTIES DISABLED TRUE)
      endforeach()
      set_tests_properties(${ZODER_PROCESS_END_TESTS} ${ZODER_FORK_START_TESTS} PROPERTIES DISABLED TRUE)
    endif()
  endif()
endif()
