# The link check beside tools/check-layers: no library of the system links a
# simulator.
#
# A target defined below sim/ is a simulator, and so is a library outside it
# marked with the target property KOV_SIMULATOR_LIBRARY (platform/usb's
# registry of simulated devices, kov_platform_usb_sim). Only a simulator, a program
# (an executable), a shared library that a host loads as its program part
# (target property KOV_PROGRAM_LIBRARY, libprintcore.so) and test code (a
# library whose sources all lie in tests/, testing/, bench/ or fuzz/ folders)
# may link one. Any other library that names a simulator among its own link
# libraries stops the configure step, with one line per such link: a program
# links the simulator and installs its hook at its start instead
# (sim/lineprinter/usb_backend.h).
#
#   include(tools/check-sim-links.cmake)
#   ... every add_subdirectory ...
#   kov_check_simulator_links()

# Every build-system target defined in DIR and the folders below it.
function(_kov_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kov_targets_below("${sub}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The folder of a target relative to the top of the tree.
function(_kov_target_folder target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

function(_kov_is_simulator target out)
  set(result OFF)
  if(TARGET ${target})
    get_target_property(real ${target} ALIASED_TARGET)
    if(real)
      set(target ${real})
    endif()
    get_target_property(imported ${target} IMPORTED)
    if(NOT imported)
      _kov_target_folder(${target} folder)
      get_target_property(marked ${target} KOV_SIMULATOR_LIBRARY)
      if(folder STREQUAL "sim" OR folder MATCHES "^sim/" OR marked)
        set(result ON)
      endif()
    endif()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Whether a library is test code: every source in a test folder.
function(_kov_is_test_library target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(result OFF)
  if(sources)
    set(result ON)
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${dir}/${source}")
      endif()
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${source}")
      if(source MATCHES "\\$<" OR NOT rel MATCHES "(^|/)(tests|testing|bench|fuzz)/")
        set(result OFF)
      endif()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(kov_check_simulator_links)
  _kov_targets_below("${PROJECT_SOURCE_DIR}" targets)
  set(faults)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|MODULE|OBJECT|INTERFACE)_LIBRARY$")
      continue()
    endif()
    _kov_is_simulator(${target} simulator)
    get_target_property(program ${target} KOV_PROGRAM_LIBRARY)
    _kov_is_test_library(${target} test_code)
    if(simulator OR program OR test_code)
      continue()
    endif()
    set(links)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${target} ${property})
      if(items)
        list(APPEND links ${items})
      endif()
    endforeach()
    set(named)
    foreach(item IN LISTS links)
      # A static library's private links stand as $<LINK_ONLY:name>.
      if(item MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
        set(item "${CMAKE_MATCH_1}")
      endif()
      _kov_is_simulator("${item}" linked_simulator)
      if(linked_simulator AND NOT item IN_LIST named)
        list(APPEND named "${item}")
        _kov_target_folder(${target} folder)
        get_target_property(real "${item}" ALIASED_TARGET)
        if(NOT real)
          set(real "${item}")
        endif()
        _kov_target_folder(${real} sim_folder)
        string(TOLOWER "${type}" kind)
        string(REPLACE "_" " " kind "${kind}")
        list(APPEND faults "  ${folder}: the ${kind} ${target} links the simulator ${item} (${sim_folder})")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(LENGTH faults count)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "check-sim-links: ${count} library link(s) reach a simulator in sim/:\n${text}\n"
      "Only a simulator, a program, a shared library marked KOV_PROGRAM_LIBRARY and test code may link sim/ "
      "or a library marked KOV_SIMULATOR_LIBRARY: "
      "the program links the simulator and installs its hook at its start (sim/lineprinter/usb_backend.h).")
  endif()
endfunction()
