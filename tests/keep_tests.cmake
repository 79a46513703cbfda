# The store of durable sessions (session/keep): its own test program, on
# its own library. Scratch files go to the build tree's tmp directory.
add_executable(keep_tests ${CMAKE_CURRENT_LIST_DIR}/unit/keep_store_test.cpp)
target_link_libraries(keep_tests PRIVATE zoder_keep GTest::gtest GTest::gtest_main)
target_compile_options(keep_tests PRIVATE ${ZODER_WARNINGS})
gtest_discover_tests(keep_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300
  ENVIRONMENT "TEST_TMPDIR=${CMAKE_CURRENT_BINARY_DIR}/tmp/")
