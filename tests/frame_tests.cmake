target_sources(unit_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/unit/frame_test.cpp)
zoder_rexx_test(registration registration.rexx)
zoder_rexx_test(one_library one_library.rexx)
add_executable(function_table_list ${CMAKE_CURRENT_LIST_DIR}/host/function_table_list.cpp)
target_link_libraries(function_table_list PRIVATE zoder_core)
add_test(NAME host.exports COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/host/exports_test.sh
  $<TARGET_FILE:zoder> $<TARGET_FILE:function_table_list>)
set_tests_properties(host.exports PROPERTIES PASS_REGULAR_EXPRESSION "exports: all passed")
# The end of a pthread_exit process with the layer's calls failed.
add_executable(process_end_host ${CMAKE_CURRENT_LIST_DIR}/host/process_end_host.cpp)
target_compile_options(process_end_host PRIVATE ${ZODER_WARNINGS})
target_link_libraries(process_end_host PRIVATE zoder_core)
foreach(c IN ITEMS no-descriptor no-proc no-memory read-fails no-such-task no-server-thread main-goes-on)
  add_test(NAME host.process_end_${c} COMMAND process_end_host ${c})
  list(APPEND ZODER_PROCESS_END_TESTS host.process_end_${c})
  set_tests_properties(host.process_end_${c} PROPERTIES TIMEOUT 120
    PASS_REGULAR_EXPRESSION "process_end ${c}: passed" FAIL_REGULAR_EXPRESSION "FAIL")
endforeach()
