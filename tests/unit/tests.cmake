# Unit tests link the package's code statically, with the layer's test
# control, and call the exported functions and the module entry directly.
# Each test runs in a process of its own (gtest_discover_tests), since the
# package's state is per process.
add_executable(unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_layer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_sync_perf_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_syscall_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_request_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_slice_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_channel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_connect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_os_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_lifecycle_test.cpp
  # Regressions from fuzzing and sanitizer runs.
  ${CMAKE_CURRENT_LIST_DIR}/reliability_test.cpp
)
target_link_libraries(unit_tests PRIVATE zoder_core GTest::gtest GTest::gtest_main)
target_compile_options(unit_tests PRIVATE ${ZODER_WARNINGS})
gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)

# The store of durable sessions (session/keep): its own test program, on
# its own library. Scratch files go to the build tree's tmp directory.
add_executable(keep_tests ${CMAKE_CURRENT_LIST_DIR}/keep_store_test.cpp)
target_link_libraries(keep_tests PRIVATE zoder_keep GTest::gtest GTest::gtest_main)
target_compile_options(keep_tests PRIVATE ${ZODER_WARNINGS})
gtest_discover_tests(keep_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300
  ENVIRONMENT "TEST_TMPDIR=${CMAKE_CURRENT_BINARY_DIR}/tmp/")
