# Windows: the .exe's icon, version resource and manifest, and the NSIS
# installer (Debian's makensis) that installs both programs.

set(_windows_dir "${CMAKE_CURRENT_SOURCE_DIR}/windows")
set(_gen_dir "${CMAKE_CURRENT_BINARY_DIR}/windows")

find_program(LARKSPUR_ICOTOOL icotool REQUIRED)
set(LARKSPUR_WINDOWS_ICON "${_gen_dir}/${LARKSPUR_PACKAGE_NAME}.ico")
# Explorer shows 16 to 48 px and the 256 px image (kept PNG-compressed, as
# Windows expects at that size) for large views.
set(_ico_inputs "")
foreach(_size 16 24 32 48 64)
  list(APPEND _ico_inputs "${_icon_dir}/${_size}/${LARKSPUR_PACKAGE_NAME}.png")
endforeach()
set(_ico_large "${_icon_dir}/256/${LARKSPUR_PACKAGE_NAME}.png")
add_custom_command(OUTPUT "${LARKSPUR_WINDOWS_ICON}"
  COMMAND ${LARKSPUR_ICOTOOL} -c -o "${LARKSPUR_WINDOWS_ICON}" ${_ico_inputs} -r "${_ico_large}"
  DEPENDS ${_ico_inputs} "${_ico_large}"
  VERBATIM)
add_custom_target(larkspur_windows_icon ALL DEPENDS "${LARKSPUR_WINDOWS_ICON}")

# VERSIONINFO wants four numbers.
set(LARKSPUR_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(LARKSPUR_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(LARKSPUR_WINDOWS_MANIFEST "${_gen_dir}/larkspur.manifest")
configure_file("${_windows_dir}/larkspur.manifest.in" "${LARKSPUR_WINDOWS_MANIFEST}" @ONLY)
configure_file("${_windows_dir}/larkspur.rc.in" "${_gen_dir}/larkspur.rc" @ONLY)
target_sources(larkspur_firmware_update PRIVATE "${_gen_dir}/larkspur.rc")
# windres reads the icon and the manifest; recompile the resources when they
# change, and make the icon before the first compile.
set_source_files_properties("${_gen_dir}/larkspur.rc"
  TARGET_DIRECTORY larkspur_firmware_update
  PROPERTIES OBJECT_DEPENDS "${LARKSPUR_WINDOWS_ICON};${LARKSPUR_WINDOWS_MANIFEST}")
add_dependencies(larkspur_firmware_update larkspur_windows_icon)
# The window program's test build (tests/wine) carries the same manifest, so
# that its dialogs are the program's.
if(TARGET larkspur_firmware_update_loopback)
  target_sources(larkspur_firmware_update_loopback PRIVATE "${_gen_dir}/larkspur.rc")
  set_source_files_properties("${_gen_dir}/larkspur.rc"
    TARGET_DIRECTORY larkspur_firmware_update_loopback
    PROPERTIES OBJECT_DEPENDS "${LARKSPUR_WINDOWS_ICON};${LARKSPUR_WINDOWS_MANIFEST}")
  add_dependencies(larkspur_firmware_update_loopback larkspur_windows_icon)
endif()

# The demo carries the same manifest, so that it shows the shipped program's
# native dialogs (task dialogs need common controls 6), under its own name.
function(larkspur_add_demo_resources target)
  set(LARKSPUR_PRODUCT_NAME "${LARKSPUR_PRODUCT_NAME} Demo")
  configure_file("${_windows_dir}/larkspur.rc.in" "${_gen_dir}/larkspur-demo.rc" @ONLY)
  target_sources(${target} PRIVATE "${_gen_dir}/larkspur-demo.rc")
  set_source_files_properties("${_gen_dir}/larkspur-demo.rc"
    TARGET_DIRECTORY ${target}
    PROPERTIES OBJECT_DEPENDS "${LARKSPUR_WINDOWS_ICON};${LARKSPUR_WINDOWS_MANIFEST}")
  add_dependencies(${target} larkspur_windows_icon)
endfunction()
if(TARGET larkspur_firmware_update_demo)
  larkspur_add_demo_resources(larkspur_firmware_update_demo)
endif()

# The installer.
find_program(LARKSPUR_MAKENSIS makensis REQUIRED)
set(LARKSPUR_WINDOWS_INSTALLER
    "${PROJECT_BINARY_DIR}/packages/${LARKSPUR_PACKAGE_NAME}-${PROJECT_VERSION}-setup.exe")
set(_installer_depends larkspur_firmware_update)
set(_cli_define "")
if(LARKSPUR_CLI_TARGET)
  list(APPEND _installer_depends ${LARKSPUR_CLI_TARGET})
  set(_cli_define "!define CLI_EXE \"$<TARGET_FILE:${LARKSPUR_CLI_TARGET}>\"\n")
endif()
set(_installer_settings "${_gen_dir}/installer-settings.nsh")
file(GENERATE OUTPUT "${_installer_settings}" CONTENT
"!define PRODUCT_NAME \"${LARKSPUR_PRODUCT_NAME}\"
!define PRODUCT_PUBLISHER \"${LARKSPUR_MAKER}\"
!define PRODUCT_VERSION \"${PROJECT_VERSION}\"
!define PRODUCT_VERSION_QUAD \"${LARKSPUR_VERSION_QUAD}\"
!define PRODUCT_URL \"https://${LARKSPUR_WEBSITE_HOST}/\"
!define APP_EXE \"$<TARGET_FILE:larkspur_firmware_update>\"
!define APP_FILE \"$<TARGET_FILE_NAME:larkspur_firmware_update>\"
${_cli_define}!define ICON \"${LARKSPUR_WINDOWS_ICON}\"
!define LICENSE_FILE \"${PROJECT_SOURCE_DIR}/LICENSE\"
!define OUTFILE \"${LARKSPUR_WINDOWS_INSTALLER}\"
")
add_custom_command(OUTPUT "${LARKSPUR_WINDOWS_INSTALLER}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/packages"
  COMMAND ${LARKSPUR_MAKENSIS} -V2 "-DSETTINGS=${_installer_settings}" "${_windows_dir}/installer.nsi"
  DEPENDS ${_installer_depends} "${_windows_dir}/installer.nsi" "${_installer_settings}"
          "${LARKSPUR_WINDOWS_ICON}" "${PROJECT_SOURCE_DIR}/LICENSE"
  VERBATIM)
add_custom_target(windows_installer ALL DEPENDS "${LARKSPUR_WINDOWS_INSTALLER}")

if(LARKSPUR_WINE_SMOKE_TEST)
  find_program(LARKSPUR_WRESTOOL wrestool REQUIRED)
  add_test(NAME package.windows_resources
    COMMAND ${LARKSPUR_SYSTEM_PYTHON} "${PROJECT_SOURCE_DIR}/tests/packaging/windows_resources_test.py"
            "$<TARGET_FILE:larkspur_firmware_update>" "${PROJECT_VERSION}")
  set_tests_properties(package.windows_resources PROPERTIES
    LABELS package TIMEOUT 60 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

  if(LARKSPUR_CLI_TARGET)
    set(_expect_cli "$<TARGET_FILE_NAME:${LARKSPUR_CLI_TARGET}>")
  else()
    set(_expect_cli "-")
  endif()
  add_test(NAME wine.installer
    COMMAND ${LARKSPUR_SYSTEM_PYTHON} "${PROJECT_SOURCE_DIR}/tests/wine/installer_test.py"
            "${LARKSPUR_WINDOWS_INSTALLER}" "${PROJECT_BINARY_DIR}/artifacts" "${_expect_cli}")
  set_tests_properties(wine.installer PROPERTIES
    LABELS "wine;package"
    TIMEOUT 900
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/gui:${PROJECT_SOURCE_DIR}/tests/wine;PYTHONDONTWRITEBYTECODE=1")
endif()
