# Hosts and scripts around the package: the exports, the library's load,
# unload and end in real processes (fork, exit, pthread_exit, signals),
# zoder-run, the install, the README and the examples, memory limits.

# One test per case of a host that takes the case's name and says
# "WHAT CASE: passed": host.WHAT_CASE, their names in LIST_VAR.
function(zoder_host_cases host what list_var)
  set(names "")
  foreach(c IN LISTS ARGN)
    add_test(NAME host.${what}_${c} COMMAND ${host} ${c})
    list(APPEND names host.${what}_${c})
    set_tests_properties(host.${what}_${c} PROPERTIES TIMEOUT 120
      PASS_REGULAR_EXPRESSION "${what} ${c}: passed" FAIL_REGULAR_EXPRESSION "FAIL")
  endforeach()
  set(${list_var} ${names} PARENT_SCOPE)
endfunction()

# The exports are the function table's.
add_executable(function_table_list ${CMAKE_CURRENT_LIST_DIR}/function_table_list.cpp)
target_link_libraries(function_table_list PRIVATE zoder_core)
add_test(NAME host.exports COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/exports_test.sh
  $<TARGET_FILE:zoder> $<TARGET_FILE:function_table_list>)
set_tests_properties(host.exports PROPERTIES PASS_REGULAR_EXPRESSION "exports: all passed")
add_executable(unload_host ${CMAKE_CURRENT_LIST_DIR}/unload_host.cpp)
target_include_directories(unload_host PRIVATE ${REGINA_INCLUDE_DIR})
target_link_libraries(unload_host PRIVATE ${CMAKE_DL_LIBS})
add_test(NAME host.unload COMMAND unload_host $<TARGET_FILE:zoder>)
set_tests_properties(host.unload PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION "unload: all passed")
add_test(NAME host.static_init COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/static_init_test.sh $<TARGET_FILE:zoder>)
set_tests_properties(host.static_init PROPERTIES PASS_REGULAR_EXPRESSION "static init: all passed")

# The end of a pthread_exit process with the layer's calls failed.
add_executable(process_end_host ${CMAKE_CURRENT_LIST_DIR}/process_end_host.cpp)
target_compile_options(process_end_host PRIVATE ${ZODER_WARNINGS})
target_link_libraries(process_end_host PRIVATE zoder_core)
zoder_host_cases(process_end_host process_end ZODER_PROCESS_END_TESTS
  no-descriptor no-proc no-memory read-fails no-such-task no-server-thread main-goes-on)

# The server's lifecycle in real processes: fork, calls after the end.
add_executable(lifecycle_host ${CMAKE_CURRENT_LIST_DIR}/lifecycle_host.cpp)
target_include_directories(lifecycle_host PRIVATE ${REGINA_INCLUDE_DIR})
target_compile_options(lifecycle_host PRIVATE ${ZODER_WARNINGS})
target_link_libraries(lifecycle_host PRIVATE ${REGINA_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
add_library(fini_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/fini_probe.cpp)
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
# The end of a process whose main ends with pthread_exit, case by case, a
# fork after the end and during exit(), and exit() while threads call.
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
  ${REGINA_PROGRAM} ${CMAKE_CURRENT_LIST_DIR}/host_signals.rexx
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.lifecycle_signals-regina PROPERTIES TIMEOUT 300
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>"
  PASS_REGULAR_EXPRESSION "lifecycle signals-regina: passed" FAIL_REGULAR_EXPRESSION "FAIL")
# One SIGHUP in each of many runs that call the package in a loop, under
# plain regina and on one thread of an embedding host, on 1, 2 and all CPUs.
foreach(cpus 1 2 0)
  add_test(NAME host.lifecycle_sighup-regina-${cpus} COMMAND lifecycle_host sighup-regina
    ${REGINA_PROGRAM} ${CMAKE_CURRENT_LIST_DIR}/host_sighup.rexx ${cpus}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tmp)
  add_test(NAME host.lifecycle_sighup-host-${cpus} COMMAND lifecycle_host sighup-host
    ${CMAKE_CURRENT_LIST_DIR}/host_sighup.rexx ${cpus}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tmp)
  set_tests_properties(host.lifecycle_sighup-regina-${cpus} host.lifecycle_sighup-host-${cpus}
    PROPERTIES TIMEOUT 600 ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>"
    PASS_REGULAR_EXPRESSION "lifecycle sighup-(regina|host): passed" FAIL_REGULAR_EXPRESSION "FAIL")
endforeach()
# Forks timed against the server's start, held there by the layer's seam.
add_executable(fork_start_host ${CMAKE_CURRENT_LIST_DIR}/fork_start_host.cpp)
target_compile_options(fork_start_host PRIVATE ${ZODER_WARNINGS})
target_link_libraries(fork_start_host PRIVATE zoder_core)
zoder_host_cases(fork_start_host fork_start ZODER_FORK_START_TESTS
  waits-for-start start-outlasts-fork child-start-never-ends)
# A host of its own that forks with profiles open, the package loaded by
# Regina as users load it.
add_executable(prf_fork_host ${CMAKE_CURRENT_LIST_DIR}/prf_fork_host.cpp)
target_include_directories(prf_fork_host PRIVATE ${REGINA_INCLUDE_DIR})
target_compile_options(prf_fork_host PRIVATE ${ZODER_WARNINGS})
target_link_libraries(prf_fork_host PRIVATE ${REGINA_LIBRARY})
add_test(NAME host.prf_fork COMMAND prf_fork_host ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.prf_fork PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION "prf fork: all passed"
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>")

# zoder-run, the install, the README and the examples.
add_test(NAME host.zoder_run COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/zoder_run_test.sh
  $<TARGET_FILE:zoder-run> ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_BINARY_DIR}/tmp ${PROJECT_VERSION})
set_tests_properties(host.zoder_run PROPERTIES TIMEOUT 60
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>")
add_test(NAME host.zoder_run_signals COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/zoder_run_signals_test.sh
  $<TARGET_FILE:zoder-run> ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.zoder_run_signals PROPERTIES TIMEOUT 120
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>")
add_test(NAME host.install COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/install_test.sh
  ${CMAKE_BINARY_DIR} ${ZODER_REXX_DIR} ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.install PROPERTIES TIMEOUT 120)
# The example host of examples/, built and run as the README shows.
add_executable(example_host ${CMAKE_SOURCE_DIR}/examples/host.cpp)
target_include_directories(example_host PRIVATE ${REGINA_INCLUDE_DIR})
target_compile_options(example_host PRIVATE ${ZODER_WARNINGS})
target_link_libraries(example_host PRIVATE ${REGINA_LIBRARY} Threads::Threads)
add_test(NAME host.example_host COMMAND example_host)
set_tests_properties(host.example_host PROPERTIES TIMEOUT 60
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>"
  PASS_REGULAR_EXPRESSION "^thread 1 set GREETING\nthread 2 read: hello from thread 1\n$")
# The README's programs are the files in examples/, and its commands print
# what it shows.
add_test(NAME host.readme COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/readme_test.sh
  ${CMAKE_SOURCE_DIR} $<TARGET_FILE:zoder-run> ${CMAKE_CURRENT_BINARY_DIR}/tmp $<TARGET_FILE:zoder-session>)
set_tests_properties(host.readme PROPERTIES TIMEOUT 120
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>")
add_test(NAME host.configure COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/configure_test.sh
  ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.configure PROPERTIES TIMEOUT 300)

# The layering check (scripts/check_layers.sh) on fixture trees and on this one.
add_test(NAME host.check_layers COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_layers_test.sh
  ${CMAKE_SOURCE_DIR}/scripts/check_layers.sh ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.check_layers PROPERTIES TIMEOUT 120
  PASS_REGULAR_EXPRESSION "check_layers: all passed" FAIL_REGULAR_EXPRESSION "FAIL")

# Memory limits: a set without room, in process and in a session whose
# server runs under a limit.
add_test(NAME host.shr_memory COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/memory_test.sh
  ${CMAKE_CURRENT_LIST_DIR} ${ZODER_REXX_DIR}/lib)
set_tests_properties(host.shr_memory PROPERTIES TIMEOUT 120
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>"
  PASS_REGULAR_EXPRESSION "memory: (all passed|skipped)" FAIL_REGULAR_EXPRESSION "FAIL")
# A stem set without room for a copy in every tail.
add_test(NAME host.stem_set_memory COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/stem_memory_test.sh
  $<TARGET_FILE:zoder-session> ${CMAKE_CURRENT_LIST_DIR} ${ZODER_REXX_DIR}/lib ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.stem_set_memory PROPERTIES TIMEOUT 300 ENVIRONMENT "${ZODER_SESSION_ENV}"
  PASS_REGULAR_EXPRESSION "stem_memory: (all passed|skipped)" FAIL_REGULAR_EXPRESSION "FAIL")
# The longest value the pool holds and one byte more: gigabytes of memory,
# so only in the long stage.
add_executable(largest_value_host ${CMAKE_CURRENT_LIST_DIR}/largest_value_host.cpp)
target_compile_options(largest_value_host PRIVATE ${ZODER_WARNINGS})
target_link_libraries(largest_value_host PRIVATE zoder_core)
if(ZODER_LONG_TESTS)
  add_test(NAME long.largest_value COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/largest_value_test.sh
    $<TARGET_FILE:largest_value_host> $<TARGET_FILE:zoder-session> ${CMAKE_CURRENT_BINARY_DIR}/tmp)
  set_tests_properties(long.largest_value PROPERTIES TIMEOUT 1800 LABELS long ENVIRONMENT "${ZODER_SESSION_ENV}"
    PASS_REGULAR_EXPRESSION "largest value: all passed" FAIL_REGULAR_EXPRESSION "FAIL")
endif()

if(ZODER_SANITIZE MATCHES "address")
  list(APPEND ZODER_NO_LEAK_CHECK_TESTS host.lifecycle_pthread-exit-main-first
    host.lifecycle_pthread-exit-main-last host.lifecycle_pthread-exit-together
    ${ZODER_PROCESS_END_TESTS})
  foreach(c IN LISTS ZODER_PTHREAD_EXIT_CASES)
    list(APPEND ZODER_NO_LEAK_CHECK_TESTS host.lifecycle_${c})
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
  set_property(TEST host.install APPEND PROPERTY ENVIRONMENT "ZODER_TEST_COUNT_THREADS=0")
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
