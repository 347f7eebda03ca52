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
  murnvale_unity_sources(${target} sources ${ARG_SOURCES})
  add_executable(${target} ${sources})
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
  set(environment ${MURNVALE_TEST_ENVIRONMENT} ${ARG_ENVIRONMENT})
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${target}Labels.cmake")
  file(WRITE "${label_script}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\"\n"
    "    ENVIRONMENT \"${environment}\")\n"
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
  set_property(TARGET ${target} PROPERTY MURNVALE_TEST_PATHS ON)
endfunction()

# murnvale_unity_sources(<target> <out-var> sources...)
# Sources of one target instantiate much the same (the test macros, JSON, the
# standard library, the package's own headers): compiled up to
# MURNVALE_UNITY_BATCH at a time as one unit, they take about half the compile
# time. The units are generated here
# rather than by CMake's UNITY_BUILD, whose units name each source by its
# absolute path: these name it relative to the unit, so a clone elsewhere
# (with its build folder at the same place in it) still hits the compiler
# cache. Two sources whose file-level names meet (a helper, a constant, a
# struct, a macro, an alias of another meaning; as far as a look at the lines
# that begin at the margin tells) go to different units. A source is compiled
# alone when it has SKIP_UNITY_BUILD_INCLUSION set or flags of its own (options,
# definitions, include folders, no precompiled header), when it is generated,
# when it declares a Qt object (moc reads only the target's own sources), and
# every source when MURNVALE_UNITY_BATCH is 1 or less. Test executables batch
# their sources as they are declared; murnvale_unity_targets() batches every
# other library and executable of the tree once all are declared.
set(MURNVALE_UNITY_BATCH 8 CACHE STRING "Sources compiled together as one unit (1: each alone)")
# The file-level names of a source (see murnvale_unity_sources), into <out>.
function(_murnvale_unity_names file out)
  file(STRINGS "${file}" lines REGEX "^([A-Za-z#]|template|\\[\\[)")
  set(names)
  foreach(line IN LISTS lines)
    if(_murnvale_unity_library)
      # Past the attributes ([[noreturn]], [[nodiscard]]) that begin a declaration.
      string(REGEX REPLACE "^(\\[\\[[^]]*\\]\\] *)+" "" line "${line}")
    endif()
    if(line MATCHES "Q_OBJECT|Q_GADGET|\\.moc\"|moc_")
      set(names QT_OBJECT)
      break()
    elseif(line MATCHES "^(using|namespace) ([A-Za-z_][A-Za-z0-9_]*) *= *([^;]*)")
      string(REPLACE " " "" meaning "${CMAKE_MATCH_3}")
      list(APPEND names "${CMAKE_MATCH_2}=${meaning}")
    elseif(line MATCHES "^#define +([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(_murnvale_unity_library AND line MATCHES "^(struct|class|union) +[A-Za-z_][A-Za-z0-9_]* *;")
      # A declaration only: sources that declare the same class agree on it.
    elseif(line MATCHES "^(struct|class|enum class|enum|union) +([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names "${CMAKE_MATCH_2}")
    elseif(line MATCHES "^namespace ")
    elseif(line MATCHES "^[A-Za-z_][A-Za-z0-9_:<>,*& ]*[ *&]([A-Za-z_][A-Za-z0-9_]*)(\\[[^]]*\\])? *(=|\\{|\\()")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(murnvale_unity_sources target out)
  _murnvale_unity_batch(${target} result SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}"
    BINARY_DIR "${CMAKE_CURRENT_BINARY_DIR}" SEARCH "${CMAKE_CURRENT_SOURCE_DIR}/tests" SOURCES ${ARGN})
  set_property(GLOBAL APPEND PROPERTY MURNVALE_UNITY_DONE ${target})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The source properties that give a source flags of its own.
set(_MURNVALE_UNITY_OWN_FLAGS SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
    INCLUDE_DIRECTORIES SKIP_PRECOMPILE_HEADERS GENERATED)

# _murnvale_unity_batch(<target> <out-var> SOURCE_DIR dir BINARY_DIR dir SEARCH folders... SOURCES files...)
# Sources are relative to SOURCE_DIR, whose source properties count; their
# quoted includes are looked for beside them and in SEARCH; the units are
# written under BINARY_DIR.
# LIBRARY: a name a source defines and a header it includes declares is one
# thing (its definition), and so are classes that headers only declare.
function(_murnvale_unity_batch target out)
  cmake_parse_arguments(ARG "LIBRARY" "SOURCE_DIR;BINARY_DIR" "SEARCH;SOURCES" ${ARGN})
  set(_murnvale_unity_library ${ARG_LIBRARY})
  set(count 0)
  set(source_dir "${ARG_SOURCE_DIR}")
  set(alone)
  set(units 0)
  foreach(source IN LISTS ARG_SOURCES)
    if(source MATCHES "^\\$<" OR MURNVALE_UNITY_BATCH LESS_EQUAL 1 OR NOT source MATCHES "\\.(cpp|cc)$")
      list(APPEND alone "${source}")
      continue()
    endif()
    get_filename_component(absolute "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    set(own OFF)
    foreach(property IN LISTS _MURNVALE_UNITY_OWN_FLAGS)
      get_source_file_property(value "${absolute}" DIRECTORY "${source_dir}" ${property})
      if(value)
        set(own ON)
      endif()
    endforeach()
    if(own OR NOT EXISTS "${absolute}")
      list(APPEND alone "${source}")
      continue()
    endif()
    _murnvale_unity_names("${absolute}" names)
    # With the names of the test headers it includes, theirs too: a helper of
    # theirs may meet a source's own once another source's using-directive
    # shows both.
    set(pending "${absolute}")
    set(seen "${absolute}")
    while(pending)
      list(POP_FRONT pending file)
      get_filename_component(here "${file}" DIRECTORY)
      file(STRINGS "${file}" includes REGEX "^#include \"[^\"]+\"")
      foreach(include IN LISTS includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${include}")
        foreach(folder "${here}" ${ARG_SEARCH})
          get_filename_component(path "${folder}/${header}" ABSOLUTE)
          if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
            if(NOT path IN_LIST seen)
              list(APPEND seen "${path}")
              list(APPEND pending "${path}")
              _murnvale_unity_names("${path}" header_names)
              # Marked with the header: the same header in two sources is no meeting.
              list(TRANSFORM header_names APPEND "@${path}" REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
              list(APPEND names ${header_names})
            endif()
            break()
          endif()
        endforeach()
      endforeach()
    endwhile()
    list(REMOVE_DUPLICATES names)
    # Own names are marked with the source's number, whose headers are kept.
    math(EXPR count "${count} + 1")
    set(seen_${count} ${seen})
    if(ARG_LIBRARY)
      list(TRANSFORM names APPEND "%${count}" REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    endif()
    if("QT_OBJECT" IN_LIST names OR "QT_OBJECT%${count}" IN_LIST names)
      list(APPEND alone "${source}")
      continue()
    endif()
    # The first unit with room whose names this source's do not meet, else a new one.
    set(chosen -1)
    set(index 0)
    while(index LESS units AND chosen EQUAL -1)
      list(LENGTH unit_${index}_sources taken)
      if(taken LESS MURNVALE_UNITY_BATCH)
        set(meets OFF)
        foreach(name IN LISTS names)
          if(name MATCHES "^([^=]*)=")
            # An alias meets only another meaning of its name.
            set(others ${unit_${index}_names})
            list(FILTER others INCLUDE REGEX "^${CMAKE_MATCH_1}=")
            list(REMOVE_ITEM others "${name}")
          else()
            # A name meets the same name but from the same header.
            string(REGEX REPLACE "[@%].*" "" bare "${name}")
            set(others ${unit_${index}_names})
            list(FILTER others INCLUDE REGEX "^${bare}([@%].*)?$")
            if(name MATCHES "@")
              list(REMOVE_ITEM others "${name}")
            endif()
            if(ARG_LIBRARY)
              # Nor a header's name from the source that includes the header.
              set(kept)
              foreach(other IN LISTS others)
                if(name MATCHES "%" AND other MATCHES "@(.*)$" AND CMAKE_MATCH_1 IN_LIST seen)
                elseif(name MATCHES "@(.*)$" AND other MATCHES "%([0-9]+)$")
                  set(owner ${CMAKE_MATCH_1})
                  string(REGEX REPLACE "^[^@]*@" "" header "${name}")
                  if(NOT header IN_LIST seen_${owner})
                    list(APPEND kept "${other}")
                  endif()
                else()
                  list(APPEND kept "${other}")
                endif()
              endforeach()
              set(others ${kept})
            endif()
          endif()
          if(others)
            set(meets ON)
            break()
          endif()
        endforeach()
        if(NOT meets)
          set(chosen ${index})
        endif()
      endif()
      math(EXPR index "${index} + 1")
    endwhile()
    if(chosen EQUAL -1)
      set(chosen ${units})
      math(EXPR units "${units} + 1")
    endif()
    list(APPEND unit_${chosen}_sources "${absolute}")
    list(APPEND unit_${chosen}_names ${names})
  endforeach()
  set(folder "${ARG_BINARY_DIR}/${target}.unity")
  set(generated)
  set(index 0)
  while(index LESS units)
    list(LENGTH unit_${index}_sources taken)
    if(taken EQUAL 1)
      list(APPEND alone ${unit_${index}_sources})
      math(EXPR index "${index} + 1")
      continue()
    endif()
    set(content "// Generated by murnvale_unity_sources: sources of ${target} compiled as one unit.\n")
    foreach(absolute IN LISTS unit_${index}_sources)
      file(RELATIVE_PATH relative "${folder}" "${absolute}")
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    list(LENGTH generated unit)
    set(unit "${folder}/unit_${unit}.cpp")
    file(CONFIGURE OUTPUT "${unit}" CONTENT "${content}" @ONLY)
    list(APPEND generated "${unit}")
    math(EXPR index "${index} + 1")
  endwhile()
  # Units of an earlier configuration are left out of the build; remove them.
  file(GLOB stale "${folder}/unit_*.cpp")
  if(generated)
    list(REMOVE_ITEM stale ${generated})
  endif()
  if(stale)
    file(REMOVE ${stale})
  endif()
  set(${out} ${alone} ${generated} PARENT_SCOPE)
endfunction()

# murnvale_unity_targets(): once every target is declared, batches the sources
# of each library and executable of the tree that murnvale_unity_sources did
# not (the packages' and applications' libraries, benches, tools). A library
# of a Qt target keeps moc's view: the header beside a batched source, which
# moc found through it, is listed with the target.
function(murnvale_unity_targets)
  get_property(done GLOBAL PROPERTY MURNVALE_UNITY_DONE)
  set(directories "${CMAKE_SOURCE_DIR}")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target IN_LIST done)
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      get_target_property(binary_dir ${target} BINARY_DIR)
      get_target_property(automoc ${target} AUTOMOC)
      # Absolute: the sources are set again from this folder.
      set(listed)
      foreach(source IN LISTS sources)
        if(NOT source MATCHES "^\\$<")
          get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${source_dir}")
        endif()
        list(APPEND listed "${source}")
      endforeach()
      set(extra)
      if(automoc)
        foreach(absolute IN LISTS listed)
          if(absolute MATCHES "^(.*)\\.(cpp|cc)$")
            foreach(header "${CMAKE_MATCH_1}.h" "${CMAKE_MATCH_1}.hpp")
              if(EXISTS "${header}" AND NOT header IN_LIST listed)
                list(APPEND extra "${header}")
              endif()
            endforeach()
          endif()
        endforeach()
      endif()
      _murnvale_unity_batch(${target} batched LIBRARY SOURCE_DIR "${source_dir}" BINARY_DIR "${binary_dir}"
        SEARCH "${source_dir}/src" "${source_dir}/tests" SOURCES ${listed})
      if(NOT batched STREQUAL listed)
        set_property(TARGET ${target} PROPERTY SOURCES ${batched} ${extra})
      endif()
      # A precompiled header pays when sources share it; for one source it is
      # compiled besides it (the benches of one file). The header of
      # murnvale_test_paths reaches the sources only through it.
      set(compiled ${batched})
      list(FILTER compiled INCLUDE REGEX "\\.(cpp|cc|c)$")
      list(LENGTH compiled compiled)
      get_target_property(paths ${target} MURNVALE_TEST_PATHS)
      if(compiled LESS_EQUAL 1 AND NOT paths)
        set_property(TARGET ${target} PROPERTY DISABLE_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endwhile()
endfunction()
