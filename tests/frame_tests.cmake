target_sources(unit_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/unit/frame_test.cpp)
zoder_rexx_test(registration registration.rexx)
zoder_rexx_test(one_library one_library.rexx)
add_executable(function_table_list ${CMAKE_CURRENT_LIST_DIR}/host/function_table_list.cpp)
target_link_libraries(function_table_list PRIVATE zoder_core)
add_test(NAME host.exports COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/host/exports_test.sh
  $<TARGET_FILE:zoder> $<TARGET_FILE:function_table_list>)
set_tests_properties(host.exports PROPERTIES PASS_REGULAR_EXPRESSION "exports: all passed")
