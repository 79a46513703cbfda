# Directories an install makes, so that the uninstall (cmake/uninstall.cmake)
# removes them again and no others: the manifest lists only files.
# zoder_record_new_dirs(LIST DIR...), run by the install before any file is
# copied: every DIR, and every parent of one, that does not exist yet under
# $DESTDIR is added to the file LIST, deepest first, without DESTDIR (as the
# manifest names files). Directories an earlier install made stay listed.
function(zoder_record_new_dirs list)
  set(dirs "")
  if(EXISTS "${list}")
    file(STRINGS "${list}" dirs)
  endif()
  foreach(dir IN LISTS ARGN)
    while(NOT EXISTS "$ENV{DESTDIR}${dir}")
      list(APPEND dirs "${dir}")
      get_filename_component(parent "${dir}" DIRECTORY)
      if(parent STREQUAL dir OR parent STREQUAL "")
        break()
      endif()
      set(dir "${parent}")
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  # Deepest first: a longer path sorts after its parent, so descending.
  list(SORT dirs ORDER DESCENDING)
  set(text "")
  foreach(dir IN LISTS dirs)
    string(APPEND text "${dir}\n")
  endforeach()
  file(WRITE "${list}" "${text}")
endfunction()
