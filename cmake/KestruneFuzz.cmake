# Fuzz targets: libFuzzer entry points that drive the program's own readers of
# outside input in-process, under AddressSanitizer and UBSan.
#
# The fuzz build compiles only the sources the targets need (not the window
# layer, not the tests), each once, into one instrumented static library.
#
# kestrune_add_fuzz_target(NAME <name> SOURCES <files...> RUNS <n>
#                          [LIBS <libraries...>] [MAX_LEN <bytes>] [TIMEOUT <seconds>])
# builds fuzz_<name> and registers the ctest fuzz_<name> (label "fuzz"): RUNS
# executions from seed 1 over the committed seed corpus, which lies beside the
# first source in corpus/<name> (scripts/fuzz.sh finds it there too), with a time-out
# of 10 s per input and a memory limit; TIMEOUT (default 600 s) bounds the whole
# test: fuzz_state_files, 38 s alone on one core, took 250 s under ctest -j 2
# on two cores that busy loops shared. A crash, a leak, a sanitizer report or a time-out fails the test; new
# inputs and a failing input go to the build tree (fuzz/found/), never into the
# committed corpus.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KESTRUNE_FUZZ needs clang (libFuzzer): configure with CXX=clang++")
endif()

set(KESTRUNE_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -gline-tables-only)

add_library(kestrune_fuzz_flags INTERFACE)
target_compile_options(kestrune_fuzz_flags INTERFACE ${KESTRUNE_FUZZ_FLAGS})
target_compile_definitions(kestrune_fuzz_flags INTERFACE _GLIBCXX_ASSERTIONS)
target_link_options(kestrune_fuzz_flags INTERFACE -fsanitize=address,undefined)
target_link_libraries(kestrune_fuzz_flags INTERFACE kestrune_options)

set(KESTRUNE_FUZZ_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/found)

function(kestrune_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;RUNS;MAX_LEN;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 600)
  endif()
  set(target fuzz_${F_NAME})
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE kestrune_fuzz_code ${F_LIBS} kestrune_fuzz_flags)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  list(GET F_SOURCES 0 first_source)
  get_filename_component(source_dir ${first_source} DIRECTORY)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${source_dir}/corpus/${F_NAME})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${F_NAME}: no seed corpus at ${corpus}")
  endif()
  set(found ${KESTRUNE_FUZZ_OUTPUT_DIR}/${F_NAME})
  # The first directory takes what the run finds; the committed seeds are only read.
  add_test(NAME ${target}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && exec \"$0\" -seed=1 -runs=${F_RUNS} -max_len=${F_MAX_LEN} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=\"$1-\" \"$1\" \"$2\""
      $<TARGET_FILE:${target}> ${found} ${corpus})
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT ${F_TIMEOUT})
endfunction()
