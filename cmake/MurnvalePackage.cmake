# Helpers that give every package the same shape:
#   include/murnvale/<package>/  public headers
#   src/                         private sources and headers (src/testing/: the
#                                package's test library, built by the package itself)
#   tests/                       GoogleTest sources, one executable per package
#   bench/                       Google Benchmark sources (MURNVALE_BENCHMARKS)

# murnvale_package(<Name> [DEPS targets...] [PRIVATE_DEPS targets...])
function(murnvale_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  list(FILTER sources EXCLUDE REGEX "/src/testing/")
  add_library(${name} STATIC ${sources})
  add_library(murnvale::${name} ALIAS ${name})
  target_include_directories(${name}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# murnvale_tests(<Name> [LIBS targets...] [SLOW_SOURCES files...] [ENVIRONMENT k=v...])
# Builds <Name>Tests from tests/*.cpp (but the SLOW_SOURCES) and registers each
# test case with ctest as "<Name>.<Suite>.<Case>", labelled <Name>.
# SLOW_SOURCES build a second executable, <Name>SlowTests, labelled "slow" too.
function(murnvale_tests name)
  cmake_parse_arguments(ARG "OPTIMIZED" "" "LIBS;ENVIRONMENT;SLOW_SOURCES" ${ARGN})
  set(optimized)
  if(ARG_OPTIMIZED)
    set(optimized OPTIMIZED)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  foreach(slow IN LISTS ARG_SLOW_SOURCES)
    get_filename_component(slow "${slow}" ABSOLUTE)
    list(REMOVE_ITEM sources "${slow}")
  endforeach()
  if(sources)
    murnvale_add_tests(${name}Tests PREFIX ${name} SOURCES ${sources} LIBS ${name} ${ARG_LIBS}
      ENVIRONMENT ${ARG_ENVIRONMENT} ${optimized})
  endif()
  if(ARG_SLOW_SOURCES)
    murnvale_add_tests(${name}SlowTests PREFIX ${name} SLOW SOURCES ${ARG_SLOW_SOURCES} LIBS ${name} ${ARG_LIBS}
      ENVIRONMENT ${ARG_ENVIRONMENT} ${optimized})
  endif()
endfunction()

# murnvale_add_tests(<target> PREFIX <name> SOURCES files... [SLOW] [OPTIMIZED] [TIMEOUT seconds]
#                    [LIBS targets...] [ENVIRONMENT k=v...])
# One GoogleTest executable, its cases registered as "<name>.<Suite>.<Case>" and
# labelled <name>. SLOW is the one way a test is marked slow: the label "slow"
# as well, the slow time-out (600 s unless TIMEOUT says more), and a high cost
# so that a parallel run starts it first instead of ending waiting for it.
function(murnvale_add_tests target)
  cmake_parse_arguments(ARG "SLOW;OPTIMIZED" "PREFIX;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  set(labels ${ARG_PREFIX})
  set(cost 0)
  if(ARG_SLOW)
    list(APPEND labels slow)
    set(cost 10000)
    if(NOT ARG_TIMEOUT)
      set(ARG_TIMEOUT 600)
    endif()
  elseif(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  if(NOT ARG_OPTIMIZED)
    target_compile_options(${target} PRIVATE ${MURNVALE_TEST_SOURCE_OPTIONS})
  endif()
  # The headers every test source parses: once per executable, not once per source.
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <filesystem> <functional> <map> <memory> <optional> <string> <vector>)
  target_include_directories(${target} PRIVATE
    "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  murnvale_test_paths(${target}
    MURNVALE_SOURCE_ROOT "${CMAKE_SOURCE_DIR}"
    MURNVALE_TEST_DATA "${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # A list does not survive gtest_discover_tests' PROPERTIES (only its first
  # item arrived), so labels and environment are set by a script of our own
  # that runs after the discovered tests are known.
  gtest_discover_tests(${target}
    TEST_PREFIX "${ARG_PREFIX}."
    TEST_LIST ${target}_TESTS
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${cost})
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${target}Labels.cmake")
  file(WRITE "${label_script}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\"\n"
    "    ENVIRONMENT \"${ARG_ENVIRONMENT}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
endfunction()

# murnvale_bench(<Name> [LIBS targets...]): builds <Name>Bench from bench/*.cpp.
function(murnvale_bench name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT MURNVALE_BENCHMARKS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name}Bench ${sources})
  target_include_directories(${name}Bench PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name}Bench PRIVATE ${name} ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY MURNVALE_BENCHES ${name}Bench)
endfunction()

# murnvale_test_paths(<target> NAME value [NAME value...])
# Gives the target's sources the build's paths (of the checkout, the build
# tree, a tool: generator expressions are allowed) as NAME, a C string. The
# values live in one generated source, not in the compile flags, so the test
# sources compile to the same objects in every checkout of a commit and a
# compiler cache filled by one checkout serves the next (CI clones elsewhere).
# The declarations reach every source through the target's precompiled header.
function(murnvale_test_paths target)
  set(pairs ${ARGN})
  list(GET pairs 0 first)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.paths")
  set(header "// Generated by murnvale_test_paths: the build's paths, defined in ${first}.cpp.\n#pragma once\n")
  set(source "")
  while(pairs)
    list(POP_FRONT pairs name value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND header "extern \"C\" const char murnvale_path_${name}[];\n#define ${name} murnvale_path_${name}\n")
    string(APPEND source "extern \"C\" const char murnvale_path_${name}[] = \"${value}\";\n")
  endwhile()
  file(CONFIGURE OUTPUT "${dir}/${first}.h" CONTENT "${header}" @ONLY)
  file(GENERATE OUTPUT "${dir}/${first}.cpp" CONTENT "${source}")
  target_sources(${target} PRIVATE "${dir}/${first}.cpp")
  set_source_files_properties("${dir}/${first}.cpp" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${target} PRIVATE "${dir}")
  # Angle brackets: the precompiled header then names it by the include path,
  # which a compiler cache sees relative to the build folder.
  target_precompile_headers(${target} PRIVATE <${first}.h>)
endfunction()
