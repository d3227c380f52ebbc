# Shared heap, handle table, segments and process list, npers store, context stacks.
target_sources(quarn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/proc_heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_heap_trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_hdl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_shm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_npers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_store_seg.cpp
)
# They call on the named locks and the module start (objects of their own):
# kept out of unity batches so that programs that do not use them never link them.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/proc_hdl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_shm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_npers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_store_seg.cpp
  TARGET_DIRECTORY quarn
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
kov_add_test(NAME proc_heap_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/proc_heap_test.cpp
  LIBS quarn)
kov_add_test(NAME proc_npers_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/proc_npers_test.cpp
  LIBS quarn)
kov_add_test(NAME proc_stack_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/proc_stack_test.cpp
  LIBS quarn)
kov_add_test(NAME proc_hdl_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/proc_hdl_test.cpp
  LIBS quarn)
kov_add_test(NAME proc_shm_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/proc_shm_test.cpp
  LIBS quarn)
kov_add_benchmark(NAME proc_npers_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/proc_npers_bench.cpp
  LIBS quarn)
