# Runs the configure-time check of LARKSPUR_FIRMWARE_SERVER_URL on a table of
# addresses, each in a cmake process of its own (a refusal ends the process).
#   cmake -DMODULE=<cmake/FirmwareServerUrl.cmake> -P FirmwareServerUrlSettingTest.cmake
# With -DURL=... -DLOOPBACK_ALLOWED=ON|OFF it checks that one address.

if(DEFINED URL)
  include("${MODULE}")
  larkspur_check_firmware_server_url("${URL}" ${LOOPBACK_ALLOWED})
  message(STATUS "accepted")
  return()
endif()

# url | loopback http allowed | expected: accepted, warned (accepted with the
# plain-HTTP message) or refused
set(cases
  "https://firmware.larkspur.example/|OFF|accepted"
  "https://firmware.larkspur.example/fw/|OFF|accepted"
  "https://192.0.2.7:8443/|OFF|accepted"
  "https://firmware.larkspur.example|OFF|refused"
  "https:///|OFF|refused"
  "http://firmware.larkspur.example/|OFF|refused"
  "http://firmware.larkspur.example/|ON|refused"
  "HTTPS://firmware.larkspur.example/|OFF|refused"
  "ftp://firmware.larkspur.example/|ON|refused"
  "file:///srv/firmware/|ON|refused"
  "firmware.larkspur.example/|ON|refused"
  "http://127.0.0.1:8080/|OFF|refused"
  "http://127.0.0.1/|OFF|refused"
  "http://127.0.0.1:8080/|ON|warned"
  "http://127.0.0.1/|ON|warned"
  "http://127.0.0.1:/|ON|refused"
  "http://localhost:8080/|ON|refused"
  "http://127.0.0.2:8080/|ON|refused"
  "http://127.0.0.1.larkspur.example/|ON|refused"
  "http://127.0.0.1:80@firmware.larkspur.example/|ON|refused"
  "http://127.0.0.1:8080|ON|refused")

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 url)
  list(GET fields 1 allowed)
  list(GET fields 2 expected)

  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DMODULE=${MODULE}" "-DURL=${url}" "-DLOOPBACK_ALLOWED=${allowed}"
            -P "${CMAKE_CURRENT_LIST_FILE}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)

  set(said "${out}${err}")
  if(NOT result EQUAL 0)
    set(actual refused)
  elseif(said MATCHES "plain HTTP on this machine")
    set(actual warned)
  else()
    set(actual accepted)
  endif()

  if(actual STREQUAL "refused" AND NOT said MATCHES "LARKSPUR_FIRMWARE_SERVER_URL")
    set(actual "refused without naming the setting")
  endif()

  if(NOT actual STREQUAL expected)
    message(SEND_ERROR "'${url}' (loopback http allowed: ${allowed}): expected ${expected}, got ${actual}\n${said}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

list(LENGTH cases total)
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${total} addresses judged wrongly")
endif()
