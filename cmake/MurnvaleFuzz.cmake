# Fuzz targets: one executable per reader of outside bytes.
#
# murnvale_fuzzer(<Package> <name> SOURCE file [DEFINES defs...] [LIBS targets...]
#                 [SEEDS files-or-dirs...] [DICT file])
#
# Seeds are fuzz/corpus/<name>/ plus SEEDS; fuzz/regressions/<name>/ keeps the
# inputs of faults found. In normal builds the target links a replay driver and
# ctest runs every seed and regression through it ("<Package>.fuzz.<name>",
# label fuzz-replay), so the sanitizers of the test build check them in CI.
# With MURNVALE_FUZZ (clang) the target is a libFuzzer binary and a manifest in
# <build>/fuzzers/ tells scripts/fuzz where its seeds and dictionary are.
option(MURNVALE_FUZZ "Build the fuzz targets for libFuzzer (clang only)" OFF)
if(MURNVALE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The replay driver is compiled once and shared by every target.
if(NOT MURNVALE_FUZZ)
  add_library(murnvale_fuzz_replay STATIC "${CMAKE_CURRENT_LIST_DIR}/fuzz/ReplayMain.cpp")
endif()

function(murnvale_fuzzer package name)
  cmake_parse_arguments(ARG "" "SOURCE;DICT" "DEFINES;LIBS;SEEDS" ${ARGN})
  set(target fuzz_${name})
  set(seeds)
  foreach(path "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}"
               "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions/${name}" ${ARG_SEEDS})
    if(NOT IS_ABSOLUTE "${path}")
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
    endif()
    if(EXISTS "${path}")
      list(APPEND seeds "${path}")
    endif()
  endforeach()
  if(MURNVALE_FUZZ)
    add_executable(${target} ${ARG_SOURCE})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${ARG_SOURCE})
    target_compile_options(${target} PRIVATE ${MURNVALE_TEST_SOURCE_OPTIONS})
    target_link_libraries(${target} PRIVATE murnvale_fuzz_replay)
  endif()
  target_include_directories(${target} PRIVATE
    "${CMAKE_SOURCE_DIR}/cmake/fuzz" "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
  target_link_libraries(${target} PRIVATE ${package} ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY MURNVALE_FUZZERS ${target})
  if(MURNVALE_FUZZ)
    set(dict "")
    if(ARG_DICT)
      set(dict "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT}")
    endif()
    string(REPLACE ";" ":" seed_list "${seeds}")
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzzers/${name}.txt"
      CONTENT "binary=$<TARGET_FILE:${target}>\nseeds=${seed_list}\ndict=${dict}\n")
  elseif(seeds)
    add_test(NAME ${package}.fuzz.${name} COMMAND ${target} ${seeds})
    set_tests_properties(${package}.fuzz.${name} PROPERTIES LABELS "${package};fuzz-replay" TIMEOUT 120)
  endif()
endfunction()
