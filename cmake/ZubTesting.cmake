# zub_test(<name> SOURCES a_test.cpp ... [LIBS target ...] [LABELS l ...] [PROPERTIES k v ...])
#
# A GoogleTest binary whose cases become separate ctest tests, so `ctest -j`
# spreads them over the machine.
if(ZUB_BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
endif()

function(zub_test name)
  if(NOT ZUB_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    ZUB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZUB_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ZUB_BUNDLE_DIR="${ZUB_BUNDLE_DIR}")
  set(props)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props} ${ARG_PROPERTIES})
endfunction()
