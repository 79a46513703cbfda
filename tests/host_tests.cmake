add_test(NAME host.zoder_run COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/host/zoder_run_test.sh
  $<TARGET_FILE:zoder-run> ${CMAKE_CURRENT_LIST_DIR}/host ${CMAKE_CURRENT_BINARY_DIR}/tmp ${PROJECT_VERSION})
set_tests_properties(host.zoder_run PROPERTIES TIMEOUT 60
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>")
add_test(NAME host.zoder_run_signals COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/host/zoder_run_signals_test.sh
  $<TARGET_FILE:zoder-run> ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.zoder_run_signals PROPERTIES TIMEOUT 120
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>")
add_test(NAME host.install COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/host/install_test.sh
  ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_LIST_DIR}/rexx ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.install PROPERTIES TIMEOUT 120)
add_executable(unload_host ${CMAKE_CURRENT_LIST_DIR}/host/unload_host.cpp)
target_include_directories(unload_host PRIVATE ${REGINA_INCLUDE_DIR})
target_link_libraries(unload_host PRIVATE ${CMAKE_DL_LIBS})
add_test(NAME host.unload COMMAND unload_host $<TARGET_FILE:zoder>)
set_tests_properties(host.unload PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION "unload: all passed")
add_test(NAME host.static_init COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/host/static_init_test.sh $<TARGET_FILE:zoder>)
set_tests_properties(host.static_init PROPERTIES PASS_REGULAR_EXPRESSION "static init: all passed")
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
add_test(NAME host.readme COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/host/readme_test.sh
  ${CMAKE_SOURCE_DIR} $<TARGET_FILE:zoder-run> ${CMAKE_CURRENT_BINARY_DIR}/tmp $<TARGET_FILE:zoder-session>)
set_tests_properties(host.readme PROPERTIES TIMEOUT 120
  ENVIRONMENT "REGINA_ADDON_DIR=$<TARGET_FILE_DIR:zoder>")
add_test(NAME host.configure COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/host/configure_test.sh
  ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/tmp)
set_tests_properties(host.configure PROPERTIES TIMEOUT 300)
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
  # Regina crashes in ADDRESS SYSTEM under this runtime (see rexx.prf_files).
  set_tests_properties(rexx.demo PROPERTIES DISABLED TRUE)
endif()
