# What keeps the test command's cold build short: the heavy third-party headers that most sources
# share are precompiled once per kind of target, the libraries and test programs are compiled as
# unity builds, and the sanitizer and fuzz builds keep line tables as their only debug information
# and are optimised lightly.
# scripts/test.sh and scripts/fuzz.sh switch these on. Left off, the build is the normal one:
# every file compiled on its own with only its own includes, so a missing include fails there,
# and a compiler cache filled by earlier builds keeps serving it.
option(QUARVO_PCH "Precompile the heavy third-party headers the sources share" OFF)
option(QUARVO_UNITY_TESTS "Compile each test program as a few unity sources" OFF)
# The test build compiles the libraries as unity sources too; the fuzz build compiles each file of
# the OPC UA library's codecs (all but the client and transport) on its own, so the test command
# still finds a missing include there.
option(QUARVO_UNITY_LIBRARIES
       "Compile the libraries as unity sources (their file-local names must not repeat)" OFF)
option(QUARVO_LINE_TABLES_ONLY
       "Keep only function names and line tables as debug information in sanitizer and fuzz builds" OFF)
option(QUARVO_LIGHT_OPTIMISATION
       "Optimise sanitizer and fuzz builds at -O1 instead of -O2 (the tests' own code at -O0)" OFF)

# The test build links the layer libraries as shared libraries. Linked statically, each of its
# forty test and benchmark programs carried its own copy of the whole instrumented application
# (about 250 MB of code, line tables and the sanitizers' data), which made the build directory 15 GB
# and the links a good part of the build's time; shared, the application is linked once and each
# program holds only its own code. Releases and benchmark builds keep static libraries.
option(QUARVO_SHARED_LIBRARIES "Link the layer libraries as shared libraries (for the test build)" OFF)
if(QUARVO_SHARED_LIBRARIES)
  set(QUARVO_LIBRARY_KIND SHARED)
  # Each start of a sanitizer program spends most of its first seconds relocating and registering
  # the instrumented libraries it loads (about 2 processor-seconds for all of them), and the test
  # command starts thousands: a program names only the libraries whose symbols it uses, so a test
  # of the OPC UA library or the script host loads that library's layers and not the application.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--as-needed>)
else()
  set(QUARVO_LIBRARY_KIND STATIC)
endif()

# quarvo_link_layers_in(<executable>): with shared layer libraries, the executable takes the object
# files of every layer library it links, directly or through others, so that --as-needed leaves the
# shared ones out. For the programs that the tests start again and again (the program itself and
# its script host): a start of a position-dependent executable relocates none of the application's
# instrumented code, which otherwise took about half of a script host's processor time to start.
function(quarvo_link_layers_in executable)
  if(NOT QUARVO_SHARED_LIBRARIES)
    return()
  endif()
  get_target_property(pending ${executable} LINK_LIBRARIES)
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    if(NOT TARGET "${item}")
      continue()
    endif()
    # An alias stands for its target; only the layer libraries carry QUARVO_LAYER.
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(layer ${item} QUARVO_LAYER)
    if(layer)
      target_sources(${executable} PRIVATE $<TARGET_OBJECTS:${item}>)
    endif()
    get_target_property(linked ${item} INTERFACE_LINK_LIBRARIES)
    if(linked)
      list(APPEND pending ${linked})
    endif()
  endwhile()
endfunction()

# LLVM's linker links a sanitizer test program in about a quarter of the time of the GNU linker.
option(QUARVO_LLD "Link with lld where the compiler can use it" ON)
if(QUARVO_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" QUARVO_HAVE_LLD)
  if(QUARVO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Sanitizer reports and fuzzer crash traces need no more than function names and line tables;
# the debug information for local variables costs the optimiser a sixth of its time on a source.
if((QUARVO_SANITIZE OR QUARVO_TSAN OR QUARVO_BUILD_FUZZ) AND QUARVO_LINE_TABLES_ONLY)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
endif()

# Under the sanitizers most of a source's compile time is the optimiser; -O1 takes about a third
# less of it than -O2 and still gives the sanitizers and libFuzzer code fast enough to test with.
# Given after the build type's flags, it takes their place.
if((QUARVO_SANITIZE OR QUARVO_TSAN OR QUARVO_BUILD_FUZZ) AND QUARVO_LIGHT_OPTIMISATION)
  add_compile_options(-O1)
endif()

# Headers in every library source's precompiled header. Each is a header that several
# sources include and that costs seconds to parse; a header only one or two files include stays out.
set(QUARVO_PCH_LIBRARY_HEADERS
    <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/write.hpp>
    <boost/asio/read.hpp>
    <boost/filesystem.hpp>
    <spdlog/spdlog.h>
    <fmt/format.h>
    <botan/x509cert.h>
    <botan/x509self.h>
    <botan/pkcs8.h>
    <botan/pubkey.h>
    <botan/auto_rng.h>)
# The application adds the HTTP stack on top of the library's set.
set(QUARVO_PCH_APPLICATION_HEADERS ${QUARVO_PCH_LIBRARY_HEADERS}
    <boost/beast/core.hpp>
    <boost/beast/http.hpp>)
set(QUARVO_PCH_TEST_HEADERS ${QUARVO_PCH_APPLICATION_HEADERS}
    <gtest/gtest.h>
    <gmock/gmock.h>)

# quarvo_precompile_headers(<target> <header list variable>): the target gets its own
# precompiled header made of the listed headers.
function(quarvo_precompile_headers target headers_variable)
  if(QUARVO_PCH)
    target_precompile_headers(${target} PRIVATE ${${headers_variable}})
  endif()
endfunction()

# quarvo_precompiled_header_owner(<owner> <header list variable> <libraries>...): an object
# target that makes one precompiled header for a family of programs, compiled as they are.
# Position independence is left at the compiler's default on the owner and on every user, as a
# precompiled header made with -fPIC does not serve a source compiled with -fPIE.
function(quarvo_precompiled_header_owner owner headers_variable)
  if(NOT QUARVO_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${owner}.cpp
       CONTENT "// Owner of a precompiled header shared by several programs.\n")
  add_library(${owner} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${owner}.cpp)
  set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(${owner} PRIVATE ${ARGN})
  quarvo_precompile_headers(${owner} ${headers_variable})
endfunction()

# quarvo_reuse_precompiled_headers(<target> <owner>): the target uses the owner's precompiled
# header instead of making one of its own.
function(quarvo_reuse_precompiled_headers target owner)
  if(QUARVO_PCH)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# A unity source shows each file what the files before it keep to themselves, so two files'
# helpers of one name would clash or, with other parameters, quietly overload each other: every
# configure of a unity build checks first that no file-local name repeats within a library or a
# test program.
# quarvo_check_unity_names(<what> <arguments of scripts/check-unity-names.py>...): the configure
# fails with the names that repeat, saying what cannot be unity builds.
function(quarvo_check_unity_names what)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-unity-names.py ${ARGN}
                  RESULT_VARIABLE unity_names_result)
  if(NOT unity_names_result EQUAL 0)
    message(FATAL_ERROR "${what} cannot be unity builds: see the names above")
  endif()
endfunction()
if(QUARVO_UNITY_LIBRARIES)
  quarvo_check_unity_names("The libraries" ${PROJECT_SOURCE_DIR}/OpcUaSdk ${PROJECT_SOURCE_DIR}/src)
endif()

# How many files a library's unity source takes. Each unity source instantiates and optimises the
# heavy templates its files share (Asio, Beast, fmt, RapidJSON) once more: with sixteen files a
# source the program's libraries take about a tenth less processor time than with eight, but the
# longest sources take twice as long, which holds up a build on many processors. scripts/test.sh
# asks for sixteen on a machine of up to four.
set(QUARVO_UNITY_LIBRARY_BATCH 8 CACHE STRING "Files in each unity source of a library")

# How many files a test program's unity source takes. The files of a test program share
# GoogleTest's templates and the libraries' (matchers, fixtures, Asio, fmt), which each unity
# source instantiates once more: sixteen test files in one source take a fifth to a quarter less
# compiler time than in two sources of eight, but a program's longest source takes longer.
# scripts/test.sh asks for sixteen on a machine of up to four processors, as for the libraries.
set(QUARVO_UNITY_TEST_BATCH 8 CACHE STRING "Files in each unity source of a test or benchmark program")

# quarvo_unity_sources(<target> [<batch size>]): the target's C++ sources are compiled as unity
# sources of up to that many files each (eight when not given), in their order. CMake's own unity
# build (UNITY_BUILD) writes each file's absolute path into the unity source, so that the compiler
# cache, which hashes a source's text, would serve only the folder that filled it; these unity
# sources include each file by its path relative to the unity source instead, which is the same in
# every clone of the tree.
function(quarvo_unity_sources target)
  set(batch_limit 8)
  if(ARGC GREATER 1)
    set(batch_limit ${ARGV1})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(unity_dir "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}")
  # __FILE__ of an included file is the unity source's folder followed by the relative path below:
  # all of it up to the checkout is taken off, so that it names the file as the checkout does
  # ("src/api/EntityFrame.cpp"), as in a build of each file on its own. Given after the checkout's
  # own map, this one is tried first.
  file(RELATIVE_PATH up_to_checkout "${unity_dir}" "${PROJECT_SOURCE_DIR}")
  string(REGEX REPLACE "/+$" "" up_to_checkout "${up_to_checkout}")
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${unity_dir}/${up_to_checkout}/=")
  set(kept "")
  set(batch "")
  set(batch_size 0)
  set(index 0)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cxx|cc)$")
      list(APPEND kept "${source}")
      continue()
    endif()
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    file(RELATIVE_PATH relative "${unity_dir}" "${source}")
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR batch_size "${batch_size} + 1")
    if(batch_size EQUAL batch_limit)
      math(EXPR index "${index} + 1")
      # Written only when it changes, so that a configure does not compile it again.
      file(CONFIGURE OUTPUT "${unity_dir}/unity_${index}.cpp" CONTENT "// Made by the build.\n${batch}")
      list(APPEND kept "${unity_dir}/unity_${index}.cpp")
      set(batch "")
      set(batch_size 0)
    endif()
  endforeach()
  if(batch_size GREATER 0)
    math(EXPR index "${index} + 1")
    file(CONFIGURE OUTPUT "${unity_dir}/unity_${index}.cpp" CONTENT "// Made by the build.\n${batch}")
    list(APPEND kept "${unity_dir}/unity_${index}.cpp")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# quarvo_unity_library(<target>): a library is a unity build only where asked for.
function(quarvo_unity_library target)
  if(QUARVO_UNITY_LIBRARIES)
    quarvo_unity_sources(${target} ${QUARVO_UNITY_LIBRARY_BATCH})
  endif()
endfunction()

# quarvo_unity_test(<target>): a test or benchmark program is compiled as unity sources of up to
# QUARVO_UNITY_TEST_BATCH files. g++ takes the files a unity source includes for headers, and warns
# of every test fixture in an anonymous namespace as if a header defined it.
function(quarvo_unity_test target)
  if(QUARVO_UNITY_TESTS)
    quarvo_unity_sources(${target} ${QUARVO_UNITY_TEST_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
