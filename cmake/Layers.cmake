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
function(quarvo_layer_includes target scope)
  string(TOLOWER "${scope}" scope_name)
  set(root "${CMAKE_BINARY_DIR}/layers/${target}-${scope_name}")
  file(REMOVE_RECURSE "${root}")
  foreach(mapping IN LISTS ARGN)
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
    get_filename_component(parent "${root}/${name}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${folder}" "${root}/${name}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} "${root}")
endfunction()
