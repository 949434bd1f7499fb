# Runs the configure-time reading of LARKSPUR_FIRMWARE_PUBLIC_KEY on a table of
# settings, each in a cmake process of its own (a refusal ends the process).
#   cmake -DMODULE=<cmake/FirmwarePublicKey.cmake> -DWORK=<folder> -P FirmwarePublicKeySettingTest.cmake
# With -DKEY=... it reads that one setting and prints "key=<line>".

if(DEFINED KEY)
  include("${MODULE}")
  larkspur_resolve_firmware_public_key("${KEY}" line)
  message(STATUS "key=${line}")
  return()
endif()

# A key line as `minisign -G` writes it, and the .pub files around it.
set(line "RWTDNXLYa9UyVqrX+EJxVwSXM5R0kKC7tB7JS+6IRYcpTNsUVMm66y8j")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/maker.pub" "untrusted comment: minisign public key 5632D56BD87235C3\n${line}\n")
file(WRITE "${WORK}/crlf.pub" "untrusted comment: minisign public key 5632D56BD87235C3\r\n${line}\r\n")
file(WRITE "${WORK}/two-keys.pub" "untrusted comment: one\n${line}\nuntrusted comment: two\n${line}\n")
file(WRITE "${WORK}/secret.key" "untrusted comment: minisign encrypted secret key\nRWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAwzVy2GvVMlYIrrTA4VSrcs5S85a9h78TqL0/HBx5seR2jKCxkx+sY6rX+EJxVwSXM5R0kKC7tB7JS+6IRYcpTNsUVMm66y8jAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n")

# setting | expected line, or "refused"; "-" stands for the empty setting
set(cases
  "-|-"
  "${line}|${line}"
  "${WORK}/maker.pub|${line}"
  "${WORK}/crlf.pub|${line}"
  "${WORK}/two-keys.pub|refused"
  "${WORK}/secret.key|refused"
  "${WORK}|refused"
  "${WORK}/missing.pub|refused"
  "RWTDNXLYa9UyVqrX+EJxVwSXM5R0kKC7tB7JS+6IRYcpTNsUVMm66y8|refused"
  "${line}A|refused"
  "RUTDNXLYa9UyVqrX+EJxVwSXM5R0kKC7tB7JS+6IRYcpTNsUVMm66y8j|refused"
  "RWTDNXLYa9UyVqrX EJxVwSXM5R0kKC7tB7JS+6IRYcpTNsUVMm66y8j|refused")

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 setting)
  list(GET fields 1 expected)
  if(setting STREQUAL "-")
    set(setting "")
  endif()
  if(expected STREQUAL "-")
    set(expected "")
  endif()

  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DMODULE=${MODULE}" "-DKEY=${setting}" -P "${CMAKE_CURRENT_LIST_FILE}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)

  if(expected STREQUAL "refused")
    if(result EQUAL 0 OR NOT err MATCHES "LARKSPUR_FIRMWARE_PUBLIC_KEY")
      message(SEND_ERROR "'${setting}': expected a refusal naming the setting, got ${result}: ${out}${err}")
      math(EXPR failures "${failures} + 1")
    endif()
    continue()
  endif()

  # The key holds "+", so it is looked for as text, not as a pattern.
  string(FIND "${out}" "key=${expected}\n" found)
  if(NOT result EQUAL 0 OR found EQUAL -1)
    message(SEND_ERROR "'${setting}': expected key=${expected}, got ${result}: ${out}${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} setting(s) read wrongly")
endif()
