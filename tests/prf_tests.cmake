target_sources(unit_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/unit/profile_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit/profile_os_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit/profile_lifecycle_test.cpp)
zoder_rexx_test(prf_files prf_files.rexx)
zoder_rexx_test(prf_threads prf_threads.rexx RUNNER zoder-run ARGS -t 4 -r 3 PROGRAM_ARGS 15
  TIMEOUT 600)  # long under valgrind

# A host of its own that forks with profiles open, the package loaded by
# Regina as users load it.
add_executable(prf_fork_host ${CMAKE_CURRENT_LIST_DIR}/host/prf_fork_host.cpp)
target_include_directories(prf_fork_host PRIVATE ${REGINA_INCLUDE_DIR})
target_compile_options(prf_fork_host PRIVATE ${ZODER_WARNINGS})
target_link_libraries(prf_fork_host PRIVATE ${REGINA_LIBRARY})
add_test(NAME host.prf_fork COMMAND prf_fork_host ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.prf_fork PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION "prf fork: all passed"
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>")
