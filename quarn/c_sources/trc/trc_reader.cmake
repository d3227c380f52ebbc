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
