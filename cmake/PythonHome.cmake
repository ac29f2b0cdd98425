# The home of the embedded Python interpreter, laid into `destination`/python: "python/lib" links
# each entry of the system's standard library, "python/lib/site-packages" is the system's package
# folder (it holds debugpy), "python/python3" and "python/python" are the system interpreter, which
# the debug server starts its adapter with.

function(quarvo_lay_python_home destination)
  set(home ${destination}/python)
  file(MAKE_DIRECTORY ${home}/lib)
  file(GLOB entries RELATIVE ${QUARVO_PYTHON_STDLIB} ${QUARVO_PYTHON_STDLIB}/*)
  foreach(entry IN LISTS entries)
    # The system's own site-packages (if any) gives way to the package folder linked below.
    if(NOT entry STREQUAL "site-packages" AND NOT EXISTS ${home}/lib/${entry}
       AND NOT IS_SYMLINK ${home}/lib/${entry})
      file(CREATE_LINK ${QUARVO_PYTHON_STDLIB}/${entry} ${home}/lib/${entry} SYMBOLIC)
    endif()
  endforeach()
  foreach(pair "lib/site-packages=${QUARVO_PYTHON_PACKAGES}" "python3=${QUARVO_PYTHON_EXECUTABLE}"
               "python=${QUARVO_PYTHON_EXECUTABLE}")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 target)
    if(NOT EXISTS ${home}/${name} AND NOT IS_SYMLINK ${home}/${name})
      file(CREATE_LINK ${target} ${home}/${name} SYMBOLIC)
    endif()
  endforeach()
endfunction()
