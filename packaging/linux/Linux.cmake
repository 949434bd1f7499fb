# Linux: what `cmake --install` puts where, and the .deb CPack makes of it.

set(_linux_dir "${CMAKE_CURRENT_SOURCE_DIR}/linux")
set(_gen_dir "${CMAKE_CURRENT_BINARY_DIR}/linux")

# udev reads rules from <prefix>/lib/udev/rules.d only for the /usr prefix, and
# GNUInstallDirs' LIBDIR is the multiarch folder, which udev never reads.
set(LARKSPUR_INSTALL_UDEVRULESDIR "lib/udev/rules.d"
    CACHE STRING "Where the udev rule goes, relative to the install prefix")
# Below 73: 73-seat-late.rules turns the uaccess tag into the seat user's ACL.
set(LARKSPUR_UDEV_RULE_FILE "70-larkspur-bootloader.rules")
set(_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${LARKSPUR_PACKAGE_NAME}")

# The window program keeps its spaced file name in the build tree (the tests
# and the demo know it by that); installed, it gets a command-like name.
install(TARGETS larkspur_firmware_update RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(CODE "
  set(_bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(RENAME \"\${_bindir}/$<TARGET_FILE_NAME:larkspur_firmware_update>\"
               \"\${_bindir}/${LARKSPUR_PACKAGE_NAME}\")
  message(STATUS \"Renamed to: \${_bindir}/${LARKSPUR_PACKAGE_NAME}\")")
if(LARKSPUR_CLI_TARGET)
  install(TARGETS ${LARKSPUR_CLI_TARGET} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

configure_file("${_linux_dir}/${LARKSPUR_PACKAGE_NAME}.desktop.in"
               "${_gen_dir}/${LARKSPUR_PACKAGE_NAME}.desktop" @ONLY)
install(FILES "${_gen_dir}/${LARKSPUR_PACKAGE_NAME}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/applications")

install(FILES "${_icon_svg}" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps")
foreach(_size IN LISTS LARKSPUR_ICON_SIZES)
  install(FILES "${_icon_dir}/${_size}/${LARKSPUR_PACKAGE_NAME}.png"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${_size}x${_size}/apps")
endforeach()

configure_file("${_linux_dir}/udev.rules.in" "${_gen_dir}/${LARKSPUR_UDEV_RULE_FILE}" @ONLY)
install(FILES "${_gen_dir}/${LARKSPUR_UDEV_RULE_FILE}" DESTINATION "${LARKSPUR_INSTALL_UDEVRULESDIR}")

# Debian wants the copyright and a changelog compressed with gzip -9n beside
# every package's documentation, and a manual page for every program.
configure_file("${_linux_dir}/copyright.in" "${_gen_dir}/copyright" @ONLY)
configure_file("${_linux_dir}/changelog.in" "${_gen_dir}/changelog" @ONLY)
set(_manpages ${LARKSPUR_PACKAGE_NAME}.1)
if(LARKSPUR_CLI_TARGET)
  list(APPEND _manpages larkspur-update.1)
endif()
foreach(_page IN LISTS _manpages)
  configure_file("${_linux_dir}/${_page}.in" "${_gen_dir}/${_page}" @ONLY)
endforeach()
find_program(LARKSPUR_GZIP gzip REQUIRED)
set(_gzipped "")
foreach(_file changelog ${_manpages})
  add_custom_command(OUTPUT "${_gen_dir}/${_file}.gz"
    COMMAND ${LARKSPUR_GZIP} -9nc "${_gen_dir}/${_file}" > "${_gen_dir}/${_file}.gz"
    DEPENDS "${_gen_dir}/${_file}")
  list(APPEND _gzipped "${_gen_dir}/${_file}.gz")
endforeach()
add_custom_target(larkspur_gzipped_docs ALL DEPENDS ${_gzipped})
install(FILES "${_gen_dir}/copyright" "${_gen_dir}/changelog.gz" DESTINATION "${_docdir}")
# The shape of larkspur-update --json, for the scripts that read it.
if(LARKSPUR_CLI_TARGET)
  install(FILES "${PROJECT_SOURCE_DIR}/cli/larkspur-update.schema.json" DESTINATION "${_docdir}")
endif()
foreach(_page IN LISTS _manpages)
  install(FILES "${_gen_dir}/${_page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()

# Everything the install rules take from the build, for a packaging build
# that needs no tests.
add_custom_target(larkspur_install_files)
add_dependencies(larkspur_install_files larkspur_firmware_update larkspur_icons larkspur_gzipped_docs)
if(LARKSPUR_CLI_TARGET)
  add_dependencies(larkspur_install_files ${LARKSPUR_CLI_TARGET})
endif()

# The .deb is made from a plain Release build only: a sanitizer runtime or
# debug build must never be shipped.
if(LARKSPUR_SANITIZE OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  message(STATUS "No packaging in this build (Release without sanitizers only)")
  return()
endif()

foreach(_script postinst postrm)
  configure_file("${_linux_dir}/${_script}.in" "${_gen_dir}/control/${_script}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${LARKSPUR_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "${LARKSPUR_MAKER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${LARKSPUR_SUMMARY}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LARKSPUR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${LARKSPUR_WEBSITE_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The synopsis line is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Keeps the firmware of the Tempivox and the Quillo II up to date: finds the
device over USB-MIDI, asks the maker's firmware server which versions exist,
and upgrades or downgrades it through its USB bootloader.
.
The package holds the window program, the command-line program where it is
built, and a udev rule that lets the logged-in user open the device in
bootloader mode.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_gen_dir}/control/postinst;${_gen_dir}/control/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(LARKSPUR_BUILD_TESTS)
  find_program(LARKSPUR_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  foreach(tool dpkg-deb lintian desktop-file-validate readelf)
    find_program(LARKSPUR_TOOL_${tool} ${tool})
    if(NOT LARKSPUR_TOOL_${tool})
      message(FATAL_ERROR "The package test needs '${tool}' (scripts/setup.sh installs it)")
    endif()
  endforeach()
  set(_tests "${PROJECT_SOURCE_DIR}/tests/packaging")
  add_test(NAME package.udev_rules_parse_check
    COMMAND ${LARKSPUR_SYSTEM_PYTHON} "${_tests}/udev_rules_test.py")
  if(LARKSPUR_CLI_TARGET)
    set(_cli "$<TARGET_FILE_NAME:${LARKSPUR_CLI_TARGET}>")
  else()
    set(_cli "-")
  endif()
  add_test(NAME package.deb
    COMMAND ${LARKSPUR_SYSTEM_PYTHON} "${_tests}/deb_test.py" "${PROJECT_BINARY_DIR}"
            "${_protocol_header}" "${PROJECT_VERSION}" "${_cli}")
  set_tests_properties(package.udev_rules_parse_check package.deb PROPERTIES
    LABELS package
    TIMEOUT 600
    ENVIRONMENT "PYTHONPATH=${_tests};PYTHONDONTWRITEBYTECODE=1;CPACK=${CMAKE_CPACK_COMMAND}")
endif()
