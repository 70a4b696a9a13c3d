# korvan_library(<name> [DEPS targets...] [PCH | COMMON_PCH])
#
# Builds <lib>/src/**.cpp (without *_test.cpp and *_fuzz.cpp) into the static
# library korvan_<name>, and <lib>/src/**_test.cpp into the GoogleTest binary
# <name>_tests registered with CTest. Sources are globbed, so adding a file
# needs no edit here. COMMON_PCH precompiles the headers nearly every file
# includes (KORVAN_COMMON_PCH) for libraries of many files; PCH adds the Asio
# header, for libraries that use coroutines heavily.
# korvan_test_environment(<test binary>)
#
# The environment of the binary's discovered tests: the source and build
# directories, and the Node.js configure checked first on PATH; and the
# mapping of GoogleTest's skips to CTest's. It is set by
# a second include file that runs after the discovered tests exist: given
# through PROPERTIES, gtest_discover_tests splits a list-valued ENVIRONMENT
# and keeps only its first variable.
function(korvan_test_environment binary)
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${binary}_environment.cmake)
  set(props "ENVIRONMENT \"KORVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR};KORVAN_BINARY_DIR=${CMAKE_BINARY_DIR}\"")
  # A test that GoogleTest skipped (a peer it needs is missing) counts as
  # skipped in CTest's summary, not as passed.
  string(APPEND props " SKIP_REGULAR_EXPRESSION \"[[]  SKIPPED ]\"")
  if(KORVAN_NODE_BIN_DIR)
    string(APPEND props " ENVIRONMENT_MODIFICATION \"PATH=path_list_prepend:${KORVAN_NODE_BIN_DIR}\"")
  endif()
  file(WRITE ${env_file}
       "foreach(t IN LISTS ${binary}_TESTS)\n"
       "  set_tests_properties(\"\${t}\" PROPERTIES ${props})\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()

# Test code: the test binaries' own sources and the fixtures only tests use.
# It is compiled for quick builds, not speed: -Og (the libraries it tests keep
# the release flags), GoogleTest precompiled, and the test sources of a binary
# compiled a batch at a time as one translation unit (a unity build), which
# parses the shared headers and instantiates the shared templates once per
# batch instead of once per file. A test file's own helpers therefore live in
# a namespace named after the file, so that files of one batch cannot collide.
set(KORVAN_TEST_COMPILE_OPTIONS -Og CACHE STRING "Compile options of test-only code")
separate_arguments(KORVAN_TEST_FLAGS UNIX_COMMAND "${KORVAN_TEST_COMPILE_OPTIONS}")
option(KORVAN_TEST_UNITY_BUILD "Compile test sources in batches (unity build)" ON)
set(KORVAN_TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Test sources per unity translation unit")

# The headers nearly every file includes, precompiled once per target.
set(KORVAN_COMMON_PCH <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
    <optional> <string> <string_view> <utility> <vector>
    ${CMAKE_SOURCE_DIR}/core/src/error.hpp ${CMAKE_SOURCE_DIR}/core/src/async.hpp)

# korvan_test_code(<target> [PCH headers...])
#
# Compiles <target> as test-only code (above); the headers given are
# precompiled with GoogleTest's and the common ones. A binary of only one or
# two batches compiles each header about as often without, so it precompiles
# nothing.
function(korvan_test_code target)
  target_compile_options(${target} PRIVATE ${KORVAN_TEST_FLAGS})
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  math(EXPR two_batches "2 * ${KORVAN_TEST_UNITY_BATCH_SIZE}")
  if(NOT KORVAN_TEST_UNITY_BUILD OR count GREATER two_batches)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> ${KORVAN_COMMON_PCH} ${ARGN})
  endif()
  if(KORVAN_TEST_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${KORVAN_TEST_UNITY_BATCH_SIZE})
  endif()
endfunction()

function(korvan_library name)
  cmake_parse_arguments(ARG "PCH;COMMON_PCH" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  set(lib_sources)
  set(test_sources)
  set(fuzz_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  set(target korvan_${name})
  add_library(${target} STATIC ${lib_sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE <boost/asio.hpp> ${KORVAN_COMMON_PCH})
  elseif(ARG_COMMON_PCH)
    target_precompile_headers(${target} PRIVATE ${KORVAN_COMMON_PCH})
  endif()
  if(KORVAN_BUILD_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${target} korvan_testing ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    if(ARG_PCH)
      korvan_test_code(${name}_tests <boost/asio.hpp>)
    else()
      korvan_test_code(${name}_tests)
    endif()
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    korvan_test_environment(${name}_tests)
  endif()
  # -DKORVAN_FUZZ=ON with clang: each <unit>_fuzz.cpp becomes a libFuzzer
  # binary <unit>_fuzz; the library is instrumented for coverage as well.
  if(KORVAN_FUZZ AND fuzz_sources AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name ${src} NAME_WE)
      add_executable(${fuzz_name} ${src})
      target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer,address)
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer,address)
      target_link_libraries(${fuzz_name} PRIVATE ${target})
    endforeach()
  endif()
endfunction()
