# Runs cpack in the build directory (cmake -P, with BUILD_DIR and DEB set).
# cpack's own install rewrites install_manifest.txt with the package's
# paths; the manifest of a real install, which the uninstall reads, is kept.
set(manifest "${BUILD_DIR}/install_manifest.txt")
if(EXISTS "${manifest}")
  file(RENAME "${manifest}" "${manifest}.kept")
endif()
execute_process(COMMAND cpack --config "${BUILD_DIR}/CPackConfig.cmake"
                WORKING_DIRECTORY "${BUILD_DIR}" RESULT_VARIABLE rc)
file(REMOVE "${manifest}")
if(EXISTS "${manifest}.kept")
  file(RENAME "${manifest}.kept" "${manifest}")
endif()
if(NOT rc EQUAL 0 OR NOT EXISTS "${DEB}")
  message(FATAL_ERROR "cpack failed")
endif()
message("Debian package: ${DEB}")
