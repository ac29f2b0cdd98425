# Builds the two-layer tree of tests/fixtures/layers/tree in a scratch folder with one faulty file
# added, and fails unless the layer check refuses that file (or, for the case "clean", unless the
# tree builds):
#
#   cmake -DCASE=<case> -DQUARVO_SOURCE_DIR=<repository> -DWORK=<scratch folder>
#         -DGENERATOR=<generator> -DCXX=<compiler> -P tests/cmake/LayerCheckTree.cmake
#
# A faulty header is included by the right sources only, so that the layer libraries themselves
# build: only the check of each header on its own can find it.
foreach(variable CASE QUARVO_SOURCE_DIR WORK GENERATOR CXX)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "LayerCheckTree.cmake: -D${variable}=... is missing")
  endif()
endforeach()

# Fails unless `step` (the configure or the header check), which ended with `result` and printed
# `output`, refused the faulty file for the reason the case's pattern gives.
function(expect_refusal step result output)
  if(result EQUAL 0)
    message(FATAL_ERROR "The ${step} accepted the faulty file:\n${output}")
  endif()
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "The ${step} failed, but not on the faulty file:\n${output}")
  endif()
  message(STATUS "Refused by the ${step}, as it should be")
endfunction()

set(tree "${WORK}/tree-${CASE}")
file(REMOVE_RECURSE "${tree}")
file(COPY "${QUARVO_SOURCE_DIR}/tests/fixtures/layers/tree/" DESTINATION "${tree}")

# expect: what fails (configure, headers or nothing) and a pattern its output must hold.
if(CASE STREQUAL "clean")
  set(expect nothing)
elseif(CASE STREQUAL "climbing-include")
  file(APPEND "${tree}/core/Core.cpp" "#include \"../http/Http.h\"\n")
  set(expect configure)
  set(pattern "climbs out of its folder.*core/Core\\.cpp: #include \"\\.\\./http/Http\\.h\"")
elseif(CASE STREQUAL "header-of-upper-layer")
  # A header of core that needs http; only http's source includes it.
  file(WRITE "${tree}/core/Upward.h" "#pragma once\n\n#include \"http/Http.h\"\n")
  file(APPEND "${tree}/http/Http.cpp" "#include \"core/Upward.h\"\n")
  set(expect headers)
  set(pattern "core/Upward\\.h.*http/Http\\.h: No such file")
elseif(CASE STREQUAL "header-missing-include")
  # A header that leans on <vector> from the source that includes it.
  file(WRITE "${tree}/core/Names.h" "#pragma once\n\n#include <string>\n\ninline std::vector<std::string> names() { return {}; }\n")
  file(WRITE "${tree}/core/Names.cpp" "#include <vector>\n\n#include \"core/Names.h\"\n")
  file(APPEND "${tree}/CMakeLists.txt" "target_sources(tree_core PRIVATE core/Names.cpp)\n")
  set(expect headers)
  set(pattern "core/Names\\.h.*vector")
else()
  message(FATAL_ERROR "LayerCheckTree.cmake: no case ${CASE}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S "${tree}" -B "${tree}/build" -G "${GENERATOR}"
                        -DCMAKE_CXX_COMPILER=${CXX} -DQUARVO_SOURCE_DIR=${QUARVO_SOURCE_DIR}
                RESULT_VARIABLE configured OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 300)
if(expect STREQUAL "configure")
  expect_refusal(configure "${configured}" "${output}")
  return()
endif()
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "The configure failed:\n${output}")
endif()

# The layer libraries build in every case but the configure's own.
execute_process(COMMAND ${CMAKE_COMMAND} --build "${tree}/build" --target tree_core tree_http
                RESULT_VARIABLE built OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 300)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "The layer libraries did not build:\n${output}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build "${tree}/build"
                RESULT_VARIABLE built OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 300)
if(expect STREQUAL "nothing")
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "The tree did not build:\n${output}")
  endif()
  message(STATUS "Built with its header check, as it should be")
else()
  expect_refusal("header check" "${built}" "${output}")
endif()
file(REMOVE_RECURSE "${tree}")
