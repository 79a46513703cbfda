# Finds the directory Regina searches for add-on packages by asking the
# regina in use: a program loads a library that does not exist, and the
# dynamic loader's trace (LD_DEBUG=files, glibc) names the first file Regina
# tried, which lies in its compiled-in add-on directory. REGINA_ADDON_DIR is
# unset for the probe, since Regina tries that directory first.
# Sets REGINA_ADDON_PROBED to the directory, or to "" when it cannot be told.
function(zoder_probe_regina_addon_dir regina)
  set(probe_dir "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/zoder-addon-probe")
  file(MAKE_DIRECTORY "${probe_dir}")
  file(WRITE "${probe_dir}/probe.rexx"
    "call RxFuncAdd 'ZoderProbe', 'zoderaddonprobe', 'ZoderProbe'\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=REGINA_ADDON_DIR LD_DEBUG=files
            ${regina} ${probe_dir}/probe.rexx
    OUTPUT_VARIABLE out ERROR_VARIABLE trace RESULT_VARIABLE rc
    WORKING_DIRECTORY "${probe_dir}" TIMEOUT 30)
  file(REMOVE_RECURSE "${probe_dir}")
  set(dir "")
  if(trace MATCHES "file=(/[^ \n]*)/libzoderaddonprobe\\.so ")
    set(dir "${CMAKE_MATCH_1}")
  endif()
  set(REGINA_ADDON_PROBED "${dir}" PARENT_SCOPE)
endfunction()

# The Regina series an add-on directory belongs to: Debian's is named after
# it (.../regina-rexx/3.6), and the library built against it is for that
# series only. Sets REGINA_SERIES to "3.6" and REGINA_NEXT_SERIES to "3.7",
# or both to "" when the directory's name tells none.
function(zoder_regina_series dir)
  set(series "")
  set(next "")
  get_filename_component(leaf "${dir}" NAME)
  if(leaf MATCHES "^([0-9]+)\\.([0-9]+)$")
    set(series "${leaf}")
    math(EXPR minor "${CMAKE_MATCH_2} + 1")
    set(next "${CMAKE_MATCH_1}.${minor}")
  endif()
  set(REGINA_SERIES "${series}" PARENT_SCOPE)
  set(REGINA_NEXT_SERIES "${next}" PARENT_SCOPE)
endfunction()
