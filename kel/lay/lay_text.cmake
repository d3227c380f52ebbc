# Text markup, text and clock fields, line drawing.
target_sources(kelrender PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lay_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_markup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_text_width.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_text_field.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_clock.cpp)

kov_add_test(NAME kel_lay_line_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lay_line_test.cpp
  LIBS kelrender)
kov_add_test(NAME kel_lay_markup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lay_markup_test.cpp
  LIBS kelrender)
kov_add_test(NAME kel_lay_text_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lay_text_field_test.cpp
  LIBS kelrender)
kov_add_test(NAME kel_lay_clock_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lay_clock_test.cpp
  LIBS kelrender)
kov_add_benchmark(NAME kel_lay_text_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lay_text_bench.cpp
  LIBS kelrender)
