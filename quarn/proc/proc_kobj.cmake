# Kernel objects, handle cache, named locks, lock files, start and stop, the
# proc manager.
target_sources(quarn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/proc_trace_hook.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_kobj.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_manager.cpp
)
# The named locks, the module start and the manager call on the handle table,
# segments, npers store and context stacks: as objects of their own they are
# linked only into programs that use them.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/proc_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_manager.cpp
  TARGET_DIRECTORY quarn
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_link_libraries(quarn PUBLIC kovipc)
kov_add_test(NAME proc_kobj_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/proc_kobj_test.cpp
  LIBS quarn)
if(KOV_BUILD_TESTS)
  # One process of the system, started by the multi-process tests.
  add_executable(proc_start_host ${CMAKE_CURRENT_LIST_DIR}/tests/proc_start_host.cpp)
  target_link_libraries(proc_start_host PRIVATE quarn)
endif()
kov_add_test(NAME proc_start_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/proc_start_test.cpp
  LIBS quarn)
if(TARGET proc_start_tests)
  add_dependencies(proc_start_tests proc_start_host)
  target_compile_definitions(proc_start_tests PRIVATE PROC_TEST_HOST="$<TARGET_FILE:proc_start_host>")
endif()
kov_add_test(NAME proc_lock_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/proc_lock_test.cpp
  LIBS quarn)
if(TARGET proc_lock_tests)
  target_compile_definitions(proc_lock_tests PRIVATE PROC_TEST_HOST="$<TARGET_FILE:proc_start_host>")
endif()
kov_add_benchmark(NAME proc_lock_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/proc_lock_bench.cpp
  LIBS quarn)
