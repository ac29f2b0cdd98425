# Run after a test program is linked (see quarvo_add_test_suites in tests/CMakeLists.txt): lists the
# program's tests and writes one add_test() per suite into CTEST_FILE, so that CTest runs each suite
# in one process.
#   PROGRAM, WORKING_DIRECTORY, CTEST_FILE
#   EXCLUDED   GoogleTest patterns (":"-separated) whose tests CTest runs elsewhere, one by one
#   SHARES     "<suite>=<n>" entries (";"-separated as "|"): suites run in n shares beside each other
#   SECONDS    about how long one test takes: a share's CTest cost is its tests' time
cmake_minimum_required(VERSION 3.25)

set(filter "*")
if(EXCLUDED)
  set(filter "*-${EXCLUDED}")
endif()
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=${filter}"
                WORKING_DIRECTORY "${WORKING_DIRECTORY}" TIMEOUT 60
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${PROGRAM} failed (${result}):\n${listing}\n${errors}")
endif()

if(NOT SECONDS)
  set(SECONDS 1)
endif()
string(REPLACE "|" ";" shareEntries "${SHARES}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot (and, for typed suites, a comment); its tests' lines are
  # indented.
  if(line MATCHES "^([A-Za-z_0-9/]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [A-Za-z_0-9/]" AND suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(content "")
foreach(suite IN LISTS suites)
  set(shares 1)
  foreach(entry IN LISTS shareEntries)
    if(entry MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
      set(shares "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(testFilter "${suite}.*")
  if(EXCLUDED)
    set(testFilter "${suite}.*-${EXCLUDED}")
  endif()
  # Five minutes, and for each test five times its usual time (at least a minute): room for a
  # loaded two-core machine, where a hang still ends long before the run's own limit.
  math(EXPR perShare "(${count_${suite}} + ${shares} - 1) / ${shares}")
  set(perTest 60)
  if(SECONDS GREATER 12)
    math(EXPR perTest "5 * ${SECONDS}")
  endif()
  math(EXPR timeout "300 + ${perShare} * ${perTest}")
  math(EXPR cost "${perShare} * ${SECONDS}")
  foreach(share RANGE 1 ${shares})
    set(name "${suite}")
    set(properties "")
    if(shares GREATER 1)
      set(name "${suite}/Share${share}")
      math(EXPR index "${share} - 1")
      set(properties " ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${shares};GTEST_SHARD_INDEX=${index}]==]")
    endif()
    string(APPEND content
      "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${testFilter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
      " TIMEOUT ${timeout} COST ${cost}${properties}"
      " FAIL_REGULAR_EXPRESSION [==[\\[==========\\] 0 tests from]==])\n")
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
