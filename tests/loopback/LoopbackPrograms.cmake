# The test builds of the window program and of larkspur-update that differ
# from the shipped programs only in taking the firmware server's address from
# the environment (LoopbackServerUrl.h) and in trusting the build's demo key
# (larkspur_demo_signing_key), with which the tests sign what they serve. The Windows build runs them under
# Wine (tests/wine), the Linux build against real devices in a guest
# (tests/realstack); neither installs or packages them.
#
# larkspur_add_loopback_url()
# Defines larkspur_loopback_url, the rule the programs read their server by.
function(larkspur_add_loopback_url)
  add_library(larkspur_loopback_url STATIC "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/LoopbackServerUrl.cpp")
  target_include_directories(larkspur_loopback_url PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(larkspur_loopback_url PUBLIC larkspur_juce PRIVATE larkspur_warnings)
endfunction()

# larkspur_add_loopback_programs(<output_dir>)
# Defines larkspur_loopback_url, larkspur_firmware_update_loopback and
# larkspur_update_loopback in the calling folder, the programs written to
# <output_dir> under the same names on every system.
function(larkspur_add_loopback_programs output_dir)
  set(_sources "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  larkspur_add_loopback_url()

  add_executable(larkspur_firmware_update_loopback WIN32 "${_sources}/LoopbackWindowMain.cpp")
  target_link_libraries(larkspur_firmware_update_loopback
    PRIVATE larkspur_app larkspur_loopback_url larkspur_demo_signing_key larkspur_warnings)
  add_executable(larkspur_update_loopback "${_sources}/LoopbackCliMain.cpp")
  larkspur_console_program(larkspur_update_loopback)
  target_link_libraries(larkspur_update_loopback PRIVATE larkspur_loopback_url larkspur_demo_signing_key)
  set_target_properties(larkspur_firmware_update_loopback larkspur_update_loopback PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${output_dir}")
  set_target_properties(larkspur_firmware_update_loopback PROPERTIES
    OUTPUT_NAME "Larkspur Firmware Update (loopback test)")
  set_target_properties(larkspur_update_loopback PROPERTIES
    OUTPUT_NAME "larkspur-update-loopback-test")
endfunction()
