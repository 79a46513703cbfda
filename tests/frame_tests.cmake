target_sources(unit_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/unit/frame_test.cpp)
zoder_rexx_test(registration registration.rexx)
zoder_rexx_test(one_library one_library.rexx)
