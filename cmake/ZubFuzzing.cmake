# zub_fuzz_test(<name> SOURCES file ... [LINK -lfoo ...] [DEPENDS target ...]
#               [SEEDS dir ...])
#
# A libFuzzer target <name> and a ctest test of the same name that runs it
# for a bounded time. The main build uses g++, whose objects carry no
# coverage that libFuzzer can follow, so the target is compiled by clang++
# straight from the listed sources (generated messages included) with
# AddressSanitizer and UndefinedBehaviorSanitizer. New inputs go to a scratch
# corpus in the build tree; the seed directories are only read.
#
# Left out (ZUB_FUZZ is OFF) without clang++, and in a ZUB_SANITIZE build:
# the fuzzers carry their own sanitizers and run in the plain build.
find_program(ZUB_CLANGXX NAMES clang++ clang++-14)
if(ZUB_BUILD_TESTS AND ZUB_CLANGXX AND NOT ZUB_SANITIZE)
  set(ZUB_FUZZ ON)
else()
  set(ZUB_FUZZ OFF)
endif()
# Seeds that testing/release_fixtures writes from its builders at build time.
set(ZUB_FUZZ_SEEDS_DIR ${CMAKE_BINARY_DIR}/fuzz_seeds)

function(zub_fuzz_test name)
  if(NOT ZUB_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;DEPENDS;SEEDS" ${ARGN})
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(sources)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND sources ${abs})
  endforeach()
  # Any header of the sources may change what they compile to.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/quorix/*.h ${CMAKE_SOURCE_DIR}/testing/*.h)
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${ZUB_CLANGXX} -std=c++20 -g -O1 -w
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR} -I${CMAKE_BINARY_DIR}/gen
            ${sources} ${ARG_LINK} -lprotobuf -o ${binary}
    DEPENDS ${sources} ${headers} ${ARG_DEPENDS}
    COMMENT "clang++ libFuzzer target ${name}"
    VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${binary})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
    COMMAND ${binary} -max_total_time=20 -runs=2000000 -max_len=4096
            -rss_limit_mb=2048 -print_final_stats=1 ${corpus} ${ARG_SEEDS})
endfunction()
