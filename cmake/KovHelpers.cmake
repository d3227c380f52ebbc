# The programs and the shared libraries that are started or loaded by name
# (services, controls, the component model's slots, the simulated hardware
# and makers' libraries, the tools) lie in one folder, laid out as an install
# is: KOV_PROGRAM_DIR (build/<preset>/bin) in a build, <prefix>/lib/kov
# installed. Each finds the others in its own folder; the folder variables
# (KOV_LIB_DIR, PRINTERCTL_SERVICE_DIR, DRAWERCTL_SERVICE_DIR) stay overrides.
set(KOV_PROGRAM_DIR ${PROJECT_BINARY_DIR}/bin)
set(KOV_INSTALL_PROGRAM_DIR lib/kov)

# kov_deliver(targets...): builds the targets into KOV_PROGRAM_DIR and installs
# them below <prefix>/lib/kov, where they load each other from their own folder.
function(kov_deliver)
  set_target_properties(${ARGN} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${KOV_PROGRAM_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${KOV_PROGRAM_DIR}
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${ARGN}
    RUNTIME DESTINATION ${KOV_INSTALL_PROGRAM_DIR}
    LIBRARY DESTINATION ${KOV_INSTALL_PROGRAM_DIR})
endfunction()

# kov_add_proto(target schema.proto): compiles the schema of the current folder
# into the build folder at the same place (include it as
# "<folder>/<schema>.pb.h") and builds the static library target from it.
function(kov_add_proto target schema)
  find_package(Protobuf REQUIRED)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(name ${schema} NAME_WE)
  set(out ${PROJECT_BINARY_DIR}/${folder})
  add_custom_command(
    OUTPUT ${out}/${name}.pb.cc ${out}/${name}.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND protobuf::protoc --cpp_out=${PROJECT_BINARY_DIR} -I ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_SOURCE_DIR}/${schema}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${schema}
    COMMENT "protoc ${folder}/${schema}"
    VERBATIM)
  add_library(${target} STATIC ${out}/${name}.pb.cc)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_compile_options(${target} PRIVATE -Wno-extra)
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
endfunction()

# kov_add_test(NAME name [TSAN] [EMULATED] [SERIAL] SOURCES ... LIBS ...)
#   One GoogleTest executable; its cases are registered with CTest one by one
#   (listed when ctest runs, so the build never executes test binaries), with
#   KOV_SOURCE_DIR in their environment (one variable only: the discovery
#   splits a list of them).
#   TSAN: a test of a threaded part; its cases carry the CTest label "tsan" and
#   the target joins kov_tsan_tests, which the tsan preset builds and runs.
#   EMULATED: listed and run under sim/usbemu/run-emulated (the umockdev
#   preload that emulated USB devices need).
#   SERIAL: its cases run alone (CTest's RUN_SERIAL).
add_custom_target(kov_tsan_tests)
function(kov_add_test)
  cmake_parse_arguments(T "TSAN;EMULATED;SERIAL" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KOV_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_EMULATED)
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/sim/usbemu/run-emulated)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  kov_test_compile_options(${T_NAME})
  if(TARGET kov_test_pch)
    target_precompile_headers(${T_NAME} REUSE_FROM kov_test_pch)
  endif()
  set(label_property "")
  if(T_TSAN)
    set(label_property LABELS tsan)
    add_dependencies(kov_tsan_tests ${T_NAME})
  endif()
  # SERIAL: cases that time what other processes do (a search of every
  # process, peers in processes of their own) run alone, off a loaded machine.
  set(serial_property "")
  if(T_SERIAL)
    set(serial_property RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KOV_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${label_property} ${serial_property})
endfunction()

# kov_test_compile_options(target)
#   The test code itself is compiled without optimisation: the GoogleTest
#   macros make large functions that cost the optimiser most of the build
#   (and draw its false bounds warnings), while the libraries under test keep
#   the preset's level and, in a sanitizer build, every sanitizer check.
function(kov_test_compile_options target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# kov_add_test_pch()
#   The GoogleTest headers (gtest, gmock) precompiled once, in the target
#   kov_test_pch, for every test executable made after it: each test source
#   then skips parsing them. GCC only (it takes a header made with other
#   -D values as long as they do not touch it; -Winvalid-pch says when it
#   does not take it).
function(kov_add_test_pch)
  if(NOT KOV_BUILD_TESTS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  add_executable(kov_test_pch ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(kov_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  kov_test_compile_options(kov_test_pch)
  target_precompile_headers(kov_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# kov_add_benchmark(NAME name SOURCES ... LIBS ...)
#   A Google Benchmark executable; built, never run by ctest.
function(kov_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KOV_BUILD_BENCHMARKS)
    return()
  endif()
  if(KOV_LINK_BENCHMARKS)
    add_executable(${B_NAME} ${B_SOURCES})
  else()
    # Compiled only (warnings and all), not linked: a sanitizer build's
    # benchmark would take 20 to 40 MB of disk and never run.
    add_library(${B_NAME} OBJECT ${B_SOURCES})
  endif()
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()

find_package(Threads REQUIRED)

# kov_add_fuzz_target(NAME name SOURCES ... LIBS ... RUNS n MAX_LEN n SEEDS files...)
#   A libFuzzer executable and its bounded CTest run "<name>_bounded" from the
#   seed files; only in a clang build. Nothing is written to the source tree:
#   findings go to the build folder.
function(kov_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;RUNS;MAX_LEN" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  list(JOIN F_SEEDS "," seed_list)
  add_test(NAME ${F_NAME}_bounded
    COMMAND ${F_NAME} -runs=${F_RUNS} -seed=1 -max_len=${F_MAX_LEN} -seed_inputs=${seed_list}
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_)
endfunction()
