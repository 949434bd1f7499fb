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

# Two manifests: the window program's (common controls 6 for its native
# dialogs, per-monitor DPI awareness) and the console program's (the UTF-8
# code page; it shows no window).
set(LARKSPUR_WINDOWS_MANIFEST "${_gen_dir}/larkspur.manifest")
configure_file("${_windows_dir}/larkspur.manifest.in" "${LARKSPUR_WINDOWS_MANIFEST}" @ONLY)
set(LARKSPUR_CLI_DESCRIPTION "${LARKSPUR_PRODUCT_NAME} command line")
set(LARKSPUR_CLI_MANIFEST "${_gen_dir}/larkspur-update.manifest")
configure_file("${_windows_dir}/larkspur-update.manifest.in" "${LARKSPUR_CLI_MANIFEST}" @ONLY)

# Compiles a resource script for TARGET from larkspur.rc.in: the icon, the
# manifest MANIFEST and a version resource that names the program
# (DESCRIPTION, PRODUCT, INTERNAL_NAME, and the target's file name).
# windres reads the icon and the manifest: the resources are recompiled when
# they change, and the icon is made before the first compile.
function(larkspur_add_windows_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "RC;MANIFEST;DESCRIPTION;PRODUCT;INTERNAL_NAME" "")
  get_target_property(_output_name ${target} OUTPUT_NAME)
  if(NOT _output_name)
    set(_output_name ${target})
  endif()
  set(LARKSPUR_RC_FILE_NAME "${_output_name}.exe")
  set(LARKSPUR_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(LARKSPUR_RC_PRODUCT "${ARG_PRODUCT}")
  set(LARKSPUR_RC_INTERNAL_NAME "${ARG_INTERNAL_NAME}")
  set(LARKSPUR_RC_MANIFEST "${ARG_MANIFEST}")
  set(_rc "${_gen_dir}/${ARG_RC}")
  configure_file("${_windows_dir}/larkspur.rc.in" "${_rc}" @ONLY)
  larkspur_use_windows_resources(${target} "${_rc}" "${ARG_MANIFEST}")
endfunction()

# Links the compiled resource script RC (built from MANIFEST) into TARGET.
function(larkspur_use_windows_resources target rc manifest)
  target_sources(${target} PRIVATE "${rc}")
  set_source_files_properties("${rc}"
    TARGET_DIRECTORY ${target}
    PROPERTIES OBJECT_DEPENDS "${LARKSPUR_WINDOWS_ICON};${manifest}")
  add_dependencies(${target} larkspur_windows_icon)
endfunction()

larkspur_add_windows_resources(larkspur_firmware_update RC larkspur.rc
  MANIFEST "${LARKSPUR_WINDOWS_MANIFEST}"
  DESCRIPTION "${LARKSPUR_PRODUCT_NAME}" PRODUCT "${LARKSPUR_PRODUCT_NAME}"
  INTERNAL_NAME "${LARKSPUR_PACKAGE_NAME}")
# The window program's test build (tests/wine) carries the same resources,
# so that its dialogs are the program's.
if(TARGET larkspur_firmware_update_loopback)
  larkspur_use_windows_resources(larkspur_firmware_update_loopback
    "${_gen_dir}/larkspur.rc" "${LARKSPUR_WINDOWS_MANIFEST}")
endif()

# The demo carries the same manifest, so that it shows the shipped program's
# native dialogs (task dialogs need common controls 6), under its own name.
if(TARGET larkspur_firmware_update_demo)
  larkspur_add_windows_resources(larkspur_firmware_update_demo RC larkspur-demo.rc
    MANIFEST "${LARKSPUR_WINDOWS_MANIFEST}"
    DESCRIPTION "${LARKSPUR_PRODUCT_NAME} Demo" PRODUCT "${LARKSPUR_PRODUCT_NAME} Demo"
    INTERNAL_NAME "${LARKSPUR_PACKAGE_NAME}")
endif()

# The console program, and beside it its simulating and loopback test builds
# under their own names, with the same manifest: the same code page for what
# they read and write.
if(LARKSPUR_CLI_TARGET)
  larkspur_add_windows_resources(${LARKSPUR_CLI_TARGET} RC larkspur-update.rc
    MANIFEST "${LARKSPUR_CLI_MANIFEST}"
    DESCRIPTION "${LARKSPUR_CLI_DESCRIPTION}" PRODUCT "${LARKSPUR_PRODUCT_NAME}"
    INTERNAL_NAME larkspur-update)
endif()
if(TARGET larkspur_update_cli_sim)
  larkspur_add_windows_resources(larkspur_update_cli_sim RC larkspur-update-sim.rc
    MANIFEST "${LARKSPUR_CLI_MANIFEST}"
    DESCRIPTION "${LARKSPUR_PRODUCT_NAME} command line with simulated devices (for tests)"
    PRODUCT "${LARKSPUR_PRODUCT_NAME}" INTERNAL_NAME larkspur-update-sim)
endif()
if(TARGET larkspur_update_loopback)
  larkspur_add_windows_resources(larkspur_update_loopback RC larkspur-update-loopback.rc
    MANIFEST "${LARKSPUR_CLI_MANIFEST}"
    DESCRIPTION "${LARKSPUR_PRODUCT_NAME} command line (loopback test build)"
    PRODUCT "${LARKSPUR_PRODUCT_NAME}" INTERNAL_NAME larkspur-update-loopback-test)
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
  set(_resource_programs "window=$<TARGET_FILE:larkspur_firmware_update>")
  if(LARKSPUR_CLI_TARGET)
    list(APPEND _resource_programs "console=$<TARGET_FILE:${LARKSPUR_CLI_TARGET}>")
  endif()
  add_test(NAME package.windows_resources
    COMMAND ${LARKSPUR_SYSTEM_PYTHON} "${PROJECT_SOURCE_DIR}/tests/packaging/windows_resources_test.py"
            "${PROJECT_VERSION}" ${_resource_programs})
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
