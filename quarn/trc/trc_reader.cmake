# Trace reader thread, output formats and files, network transfer.
target_sources(quarn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/trc_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trc_opt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trc_net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trc_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trc_reader_start.cpp
)
kov_add_test(NAME trc_out_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/trc_out_test.cpp
  LIBS quarn LibXml2::LibXml2)
kov_add_test(NAME trc_reader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/trc_reader_test.cpp
  LIBS quarn)
kov_add_test(NAME trc_net_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/trc_net_test.cpp
  LIBS quarn)

# A libFuzzer target for trace packets (receive path and every output format),
# built only by a clang build (the g++ build runs the bounded mutation test of
# trc_net_tests over the same case instead). In a sanitizer build the receive
# path and the formats carry the fuzzer's coverage marks. Seeds: one packet of
# each kind (first byte: the format options).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND KOV_SANITIZE)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/trc_out.cpp ${CMAKE_CURRENT_LIST_DIR}/trc_net.cpp
    TARGET_DIRECTORY quarn PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link SKIP_UNITY_BUILD_INCLUSION ON)
endif()
file(GLOB TRC_PACKET_FUZZ_SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds/*.bin)
kov_add_fuzz_target(NAME trc_packet_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/trc_packet_fuzz.cpp LIBS quarn
  RUNS 20000 MAX_LEN 2100 SEEDS ${TRC_PACKET_FUZZ_SEEDS})
