# Refuses a quoted include that climbs out of its folder ("../http/Header.h", or "sql/Header.h" in a
# folder whose sub-folders are layers above it): the compiler finds such a header beside the
# including file whatever the include directories say, so the layer directories of
# cmake/Layers.cmake would not stop an include of a layer above.
#
# Included by cmake/Layers.cmake, which checks every folder a layer shows. Also a script of its own,
# so that a folder can be checked alone:
#   cmake -DFOLDER=<folder> [-DRECURSE=ON] -P cmake/ClimbingIncludes.cmake

function(quarvo_refuse_climbing_includes folder recurse)
  set(patterns "${folder}/*.h" "${folder}/*.hpp" "${folder}/*.cpp")
  if(recurse)
    file(GLOB_RECURSE files LIST_DIRECTORIES false ${patterns})
  else()
    file(GLOB files LIST_DIRECTORIES false ${patterns})
  endif()
  # A folder whose sub-folders are layers of their own must not reach into them either: "sql/X.h"
  # written in backends/ is found beside the including file.
  set(reach "([^\"]*/)?\\.\\.")
  if(NOT recurse)
    file(GLOB children LIST_DIRECTORIES true "${folder}/*")
    foreach(child IN LISTS children)
      if(IS_DIRECTORY "${child}")
        get_filename_component(child_name "${child}" NAME)
        string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" child_name "${child_name}")
        string(APPEND reach "|${child_name}")
      endif()
    endforeach()
  endif()
  set(found "")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${reach})/")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND found "\n  ${file}: ${line}")
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "An include climbs out of its folder; include the header by its layer's path "
                        "(\"core/Header.h\") so that the layer check sees it:${found}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED FOLDER OR NOT IS_DIRECTORY "${FOLDER}")
    message(FATAL_ERROR "ClimbingIncludes.cmake: -DFOLDER=<folder> names no folder")
  endif()
  quarvo_refuse_climbing_includes("${FOLDER}" "${RECURSE}")
endif()
