# kov_add_test(NAME name SOURCES ... LIBS ...)
#   One GoogleTest executable; its cases are registered with CTest one by one
#   (listed when ctest runs, so the build never executes test binaries).
function(kov_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KOV_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KOV_SOURCE_DIR=${PROJECT_SOURCE_DIR}\\;KOV_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# kov_add_benchmark(NAME name SOURCES ... LIBS ...)
#   A Google Benchmark executable; built, never run by ctest.
function(kov_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KOV_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()

find_package(Threads REQUIRED)
