# Every header compiles on its own, in the include directories of its own layer.
#
# The layer directories of cmake/Layers.cmake stop an upward include only in the sources that are
# compiled: a header of a lower layer that includes a header of a layer above, or that leans on
# what its includers happened to include before it, builds as long as only the right sources
# include it. So each layer target <target> gets an object target <target>_headers of one source
# per header, which includes that header twice (the second time shows a missing include guard) and
# nothing else, compiled with the layer's own include directories and usage requirements.
#
# The sources are compiled unoptimised, without debug information and without the sanitizers, as
# they make almost no code; no precompiled header serves them, as it would hide a missing include.
#
#   quarvo_check_headers(<target> <include root> <name> <folder> <recurse>)
#
# is called by quarvo_layer_includes() for each folder a layer shows: <include root> is the
# directory that shows the folder as <name>, <recurse> OFF for a folder whose sub-folders are
# layers of their own.
option(QUARVO_HEADER_CHECK "Compile every header on its own in its layer's include directories"
       ${QUARVO_BUILD_TESTS})

function(quarvo_check_headers target root name folder recurse)
  if(NOT QUARVO_HEADER_CHECK)
    return()
  endif()
  if(recurse)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*.h" "${folder}/*.hpp")
  else()
    file(GLOB headers CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*.h" "${folder}/*.hpp")
  endif()
  set(check "${target}_headers")
  set(sources "")
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH relative "${folder}" "${header}")
    set(source "${CMAKE_BINARY_DIR}/header-check/${target}/${name}/${relative}.cpp")
    # Written only when it changes, so that a configure does not compile every check again.
    file(CONFIGURE OUTPUT "${source}"
         CONTENT "// Made by the build: ${name}/${relative} compiles on its own.\n#include \"${name}/${relative}\"\n#include \"${name}/${relative}\"\n")
    list(APPEND sources "${source}")
  endforeach()
  if(NOT sources)
    return()
  endif()
  if(NOT TARGET ${check})
    add_library(${check} OBJECT ${sources})
    # The layer's public include directories and those of everything it links, with their
    # definitions and options; the layer's own private ones are added below, root by root.
    target_link_libraries(${check} PRIVATE ${target})
    target_compile_options(${check} PRIVATE -O0 -g0 -fno-sanitize=all)
    set_target_properties(${check} PROPERTIES UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
  else()
    target_sources(${check} PRIVATE ${sources})
  endif()
  target_include_directories(${check} PRIVATE "${root}")
endfunction()
