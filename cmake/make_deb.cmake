# Runs cpack in the build directory (cmake -P, with BUILD_DIR, DEB,
# BINARIES and REGINA_DEPENDS set). The dependencies are dpkg-shlibdeps's
# for the binaries, but libregina3's, which REGINA_DEPENDS gives (the series
# of the add-on directory) when it is not empty.
# cpack's own install rewrites install_manifest.txt and install_dirs.txt
# with the package's paths; those of a real install, which the uninstall
# reads, are kept.
set(work "${BUILD_DIR}/CMakeFiles/zoder-shlibdeps")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "")
set(exclude "")
if(REGINA_DEPENDS)
  set(exclude -xlibregina3)
endif()
# dpkg-shlibdeps (dpkg-dev) reads the binaries' libraries with objdump
# through file's type checks: say so when either is missing.
set(missing "")
foreach(tool dpkg-shlibdeps file)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    string(APPEND missing " ${tool}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "The Debian package needs${missing}. Install them as root with:\n"
    "  apt-get install dpkg-dev file")
endif()
execute_process(COMMAND dpkg-shlibdeps ${exclude} -O ${BINARIES}
                WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE shlibs ERROR_VARIABLE errors
                RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${work}")
if(NOT rc EQUAL 0 OR NOT shlibs MATCHES "shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps failed:\n${errors}")
endif()
string(REGEX REPLACE ".*shlibs:Depends=([^\n]*).*" "\\1" depends "${shlibs}")
if(REGINA_DEPENDS)
  set(depends "${depends}, ${REGINA_DEPENDS}")
endif()

set(kept "${BUILD_DIR}/install_manifest.txt" "${BUILD_DIR}/install_dirs.txt")
foreach(file IN LISTS kept)
  if(EXISTS "${file}")
    file(RENAME "${file}" "${file}.kept")
  endif()
endforeach()
execute_process(COMMAND cpack --config "${BUILD_DIR}/CPackConfig.cmake"
                        -D "CPACK_DEBIAN_PACKAGE_DEPENDS=${depends}" -D ZODER_DEB_TARGET=1
                WORKING_DIRECTORY "${BUILD_DIR}" RESULT_VARIABLE rc)
foreach(file IN LISTS kept)
  file(REMOVE "${file}")
  if(EXISTS "${file}.kept")
    file(RENAME "${file}.kept" "${file}")
  endif()
endforeach()
if(NOT rc EQUAL 0 OR NOT EXISTS "${DEB}")
  message(FATAL_ERROR "cpack failed")
endif()
message("Debian package: ${DEB}")
