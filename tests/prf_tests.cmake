target_sources(unit_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/unit/profile_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit/profile_os_test.cpp)
