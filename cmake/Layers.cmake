# Each library target sees only its own folder and the folders of the targets it links to.
#
# Sources include headers by their folder ("core/Helper.h", "opcua/types/NodeId.h"). Instead of one
# include root that shows every folder, each target gets a directory of its own in the build tree
# holding a link to its own folder only; a target that links another gets that one's directory too.
# So a header of a layer above is not found and an upward include fails to compile, naming the
# header, while an include of the own folder or a lower one works as before.
#
#   quarvo_layer_includes(<target> <PUBLIC|PRIVATE|INTERFACE> <name>=<folder> ...)
#
# <name> is the path the sources write in front of the header ("core", "opcua/types") and <folder>
# the folder it stands for. A target may call it once per scope; each call makes its own directory.
# After FILES_ONLY, the mappings that follow show the files of the folder but not its sub-folders,
# for a folder whose sub-folders are layers of their own ("backends" below "backends/sql"): the
# directory then holds a link per file, and adding a file to the folder configures again.
#
# Each folder a layer shows is checked for includes that climb out of it (ClimbingIncludes.cmake),
# and each of its headers is compiled on its own in the layer's include directories
# (HeaderCheck.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/ClimbingIncludes.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/HeaderCheck.cmake)

function(quarvo_layer_includes target scope)
  string(TOLOWER "${scope}" scope_name)
  set(root "${CMAKE_BINARY_DIR}/layers/${target}-${scope_name}")
  file(REMOVE_RECURSE "${root}")
  set(files_only OFF)
  foreach(mapping IN LISTS ARGN)
    if(mapping STREQUAL "FILES_ONLY")
      set(files_only ON)
      continue()
    endif()
    string(FIND "${mapping}" "=" separator)
    if(separator LESS 1)
      message(FATAL_ERROR "quarvo_layer_includes(${target}): '${mapping}' is not <name>=<folder>")
    endif()
    string(SUBSTRING "${mapping}" 0 ${separator} name)
    math(EXPR folder_start "${separator} + 1")
    string(SUBSTRING "${mapping}" ${folder_start} -1 folder)
    get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT IS_DIRECTORY "${folder}")
      message(FATAL_ERROR "quarvo_layer_includes(${target}): ${folder} is not a folder")
    endif()
    if(files_only)
      quarvo_refuse_climbing_includes("${folder}" OFF)
      quarvo_check_headers(${target} "${root}" "${name}" "${folder}" OFF)
    else()
      quarvo_refuse_climbing_includes("${folder}" ON)
      quarvo_check_headers(${target} "${root}" "${name}" "${folder}" ON)
    endif()
    if(files_only)
      file(MAKE_DIRECTORY "${root}/${name}")
      file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
      foreach(entry IN LISTS entries)
        get_filename_component(entry_name "${entry}" NAME)
        file(CREATE_LINK "${entry}" "${root}/${name}/${entry_name}" SYMBOLIC)
      endforeach()
    else()
      get_filename_component(parent "${root}/${name}" DIRECTORY)
      file(MAKE_DIRECTORY "${parent}")
      file(CREATE_LINK "${folder}" "${root}/${name}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} ${scope} "${root}")
endfunction()
