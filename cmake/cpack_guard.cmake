# Read by cpack: the package's dependencies come from the deb target
# (make_deb.cmake), so a plain cpack would build one that lacks them.
if(NOT ZODER_DEB_TARGET)
  message(FATAL_ERROR "Build the Debian package with: cmake --build BUILD_DIR --target deb "
    "(a plain cpack leaves out the package's library dependencies)")
endif()
