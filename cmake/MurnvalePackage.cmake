# Helpers that give every package the same shape:
#   include/murnvale/<package>/  public headers
#   src/                         private sources and headers
#   tests/                       GoogleTest sources, one executable per package
#   bench/                       Google Benchmark sources (MURNVALE_BENCHMARKS)

# murnvale_package(<Name> [DEPS targets...] [PRIVATE_DEPS targets...])
function(murnvale_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  add_library(${name} STATIC ${sources})
  add_library(murnvale::${name} ALIAS ${name})
  target_include_directories(${name}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# murnvale_tests(<Name> [LIBS targets...] [SLOW] [SLOW_SOURCES files...] [TIMEOUT seconds]
#                [ENVIRONMENT k=v...] [SLOW_CASES Suite.Case...])
# Builds <Name>Tests from tests/*.cpp and registers each test case with ctest
# as "<Name>.<Suite>.<Case>", labelled <Name> (and "slow" with SLOW).
# SLOW_SOURCES build a second executable, <Name>SlowTests, labelled "slow".
# SLOW_CASES label single cases "slow" and give them the slow executables'
# time-out, for a case that is slow only on a small machine.
function(murnvale_tests name)
  cmake_parse_arguments(ARG "SLOW" "TIMEOUT" "LIBS;ENVIRONMENT;SLOW_SOURCES;SLOW_CASES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(sources)
    set(labels ${name})
    if(ARG_SLOW)
      list(APPEND labels slow)
    endif()
    _murnvale_test_executable(${name}Tests "${sources}" "${labels}" ${name} ${ARG_TIMEOUT})
  endif()
  if(ARG_SLOW_SOURCES)
    _murnvale_test_executable(${name}SlowTests "${ARG_SLOW_SOURCES}" "${name};slow" ${name} 600)
  endif()
endfunction()

function(_murnvale_test_executable target sources labels package timeout)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE
    "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${package} ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    MURNVALE_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    MURNVALE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # A list does not survive gtest_discover_tests' PROPERTIES (only its first
  # item arrived), so labels and environment are set by a script of our own
  # that runs after the discovered tests are known.
  gtest_discover_tests(${target}
    TEST_PREFIX "${package}."
    TEST_LIST ${target}_TESTS
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${timeout})
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${target}Labels.cmake")
  file(WRITE "${label_script}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\"\n"
    "    ENVIRONMENT \"${ARG_ENVIRONMENT}\")\n"
    "endif()\n")
  foreach(case IN LISTS ARG_SLOW_CASES)
    file(APPEND "${label_script}"
      "list(FIND ${target}_TESTS \"${package}.${case}\" found)\n"
      "if(NOT found EQUAL -1)\n"
      "  set_tests_properties(\"${package}.${case}\" PROPERTIES LABELS \"${labels};slow\" TIMEOUT 600)\n"
      "endif()\n")
  endforeach()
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
