# Sanitizer builds: the REXX tests run `regina` (not instrumented) or
# zoder-run, and either loads the instrumented libzoder.so. The runtime must
# be in the process before anything else, so it is preloaded. The folders'
# tests.cmake files use san_env and runtime_path for the tests they start
# otherwise, and say which of their tests such a build leaves out.
set(ZODER_SANITIZER_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR})
set(san_env "")
set(runtime "")
set(runtime_path "")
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
endif()
# Tests whose leak check at exit would judge Regina, not the package: Regina
# keeps the interpreter state of threads that have ended. The package's own
# storage is judged by the unit tests. The folders add to it.
set(ZODER_NO_LEAK_CHECK_TESTS "")

# Once every test is registered: Regina programs get the runtime preloaded;
# the host tests' scripts (a shell, cmake) must not, so they are told where
# it is and preload it for the programs they start themselves.
function(zoder_sanitizer_environment)
  if(NOT runtime_path)
    return()
  endif()
  get_property(all_tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS all_tests)
    if(t MATCHES "^rexx\\.")
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT ${san_env} "LD_PRELOAD=${runtime_path}")
    elseif(t MATCHES "^host\\.")
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT ${san_env} "ZODER_TEST_PRELOAD=${runtime_path}")
    endif()
  endforeach()
  if(ZODER_SANITIZE MATCHES "address")
    foreach(t IN LISTS ZODER_NO_LEAK_CHECK_TESTS)
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=intercept_tls_get_addr=0:detect_leaks=0")
    endforeach()
  endif()
endfunction()
