# Layout records, fields, rendering and field handlers.
target_sources(kelrender PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lay_rsc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_mgr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_kinds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_feld.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lay_render.cpp)

kov_add_test(NAME kel_lay_core_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lay_core_layout_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/lay_core_field_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/lay_core_render_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/lay_core_handlers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/lay_core_golden_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/lay_core_debug_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/lay_core_rsc_test.cpp
  LIBS kelrender)
kov_add_benchmark(NAME kel_lay_core_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/lay_core_bench.cpp LIBS kelrender)
