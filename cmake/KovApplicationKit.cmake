# What a POS application outside the source tree builds against, installed
# beside the programs:
#   <prefix>/include/kov/       the component model's headers under their tree
#                               names (platform/com/object.h, ...), the two
#                               headers they include (platform/registry,
#                               platform/utf16), oposkit/opos_constants.h,
#                               oposkit/opos_events.h, and the controls' own
#                               interfaces (printerctl/ctl/pos_printer_interfaces.h,
#                               drawerctl/ctl/cash_drawer_interfaces.h) with
#                               the headers they include
#   <prefix>/lib/kov/           the component model's static libraries next to
#                               libkovcomslots.so and the controls
#   <prefix>/lib/pkgconfig/kov.pc
#   <prefix>/lib/cmake/kov/     kovConfig.cmake (target kov::com) and its version
# Both the pkg-config file and the CMake package name the prefix the
# installation was made to (cmake --install ... --prefix P), so an
# installation is not bound to the prefix the build was configured with.
# A sanitizer build hands its sanitizer options on to the application: its
# libraries and controls need the same runtime in the application.

set(KOV_INSTALL_INCLUDE_DIR include/kov)

# The headers an application includes, and every header they include.
file(GLOB kov_com_headers RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/com/*.h)
set(kov_application_headers
  ${kov_com_headers}
  platform/registry/registry.h
  platform/utf16/utf16.h
  oposkit/opos_constants.h
  oposkit/opos_events.h
  # The controls' dual interfaces, their ids and DISPIDs: an application
  # asks the control for IOPOSPOSPrinter or IOPOSCashDrawer and calls it by slot.
  oposkit/utility_interfaces.h
  printerctl/common/pos_printer_ids.h
  printerctl/ctl/pos_printer_members.h
  printerctl/ctl/pos_printer_interfaces.h
  drawerctl/common/cash_drawer_ids.h
  drawerctl/ctl/cash_drawer_interfaces.h)
foreach(header ${kov_application_headers})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${KOV_INSTALL_INCLUDE_DIR}/${folder})
endforeach()

# The component model in link order; libkovcomslots.so (delivered with the
# programs) comes after them.
set(kov_application_libraries
  kov_platform_com_activation kov_platform_com kov_platform_registry kov_platform_folders kov_platform_utf16
  kov_platform_clock)
install(TARGETS ${kov_application_libraries} ARCHIVE DESTINATION ${KOV_INSTALL_PROGRAM_DIR})

# Sanitizer options of this build, for both files.
set(kov_sanitize_options "")
if(KOV_SANITIZE)
  set(kov_sanitize_options -fsanitize=address,undefined -fno-omit-frame-pointer)
elseif(KOV_SANITIZE_THREAD)
  set(kov_sanitize_options -fsanitize=thread -fno-omit-frame-pointer)
endif()
list(JOIN kov_sanitize_options " " kov_sanitize_flags)
set(kov_archives "")
set(kov_lib_flags "")
foreach(library ${kov_application_libraries})
  list(APPEND kov_archives "\${_kov_programs}/lib${library}.a")
  string(APPEND kov_lib_flags "-l${library} ")
endforeach()
# kov.pc.in names the prefix as @_kov_prefix@, filled in when it is installed.
set(KOV_PC_PREFIX "@_kov_prefix@")

# The pkg-config file and the package configuration are written when they are
# installed, with the prefix of that installation.
configure_file(${PROJECT_SOURCE_DIR}/cmake/kov.pc.in ${PROJECT_BINARY_DIR}/cmake/kov.pc.in @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kovConfig.cmake.in ${PROJECT_BINARY_DIR}/cmake/kovConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/kovConfigVersion.cmake
  VERSION 1.0.0 COMPATIBILITY SameMajorVersion)
install(CODE "
  set(_kov_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/cmake/kov.pc.in\" \"\$ENV{DESTDIR}\${_kov_prefix}/lib/pkgconfig/kov.pc\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${_kov_prefix}/lib/pkgconfig/kov.pc\")
")
install(FILES ${PROJECT_BINARY_DIR}/cmake/kovConfig.cmake ${PROJECT_BINARY_DIR}/cmake/kovConfigVersion.cmake
  DESTINATION lib/cmake/kov)
