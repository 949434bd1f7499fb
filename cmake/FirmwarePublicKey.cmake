# larkspur_resolve_firmware_public_key(<setting> <out_var>)
#
# The maker's minisign public key, given as the key's base64 line (what
# `minisign -G` prints after -P) or as the path of its .pub file. Answers the
# base64 line, or empty for a build without a key. Anything that is not a
# minisign Ed25519 public key stops the configuration: a build meant to check
# signatures must never quietly check none.
function(larkspur_resolve_firmware_public_key setting out_var)
  set(key "${setting}")
  if(key STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()

  if(EXISTS "${key}" AND NOT IS_DIRECTORY "${key}")
    file(STRINGS "${key}" _lines)
    list(FILTER _lines EXCLUDE REGEX "^untrusted comment: ")
    list(FILTER _lines EXCLUDE REGEX "^[ \t\r]*$")
    list(LENGTH _lines _count)
    if(NOT _count EQUAL 1)
      message(FATAL_ERROR "LARKSPUR_FIRMWARE_PUBLIC_KEY: '${setting}' is not a minisign public key file")
    endif()
    list(GET _lines 0 key)
    string(STRIP "${key}" key)
  endif()

  # 42 bytes in base64 without padding: "Ed", the 8-byte key id, the 32-byte
  # key. "Ed" always encodes as "RW".
  if(NOT key MATCHES "^RW[A-Za-z0-9+/]+$")
    message(FATAL_ERROR "LARKSPUR_FIRMWARE_PUBLIC_KEY: '${setting}' is not a minisign public key "
                        "(its base64 line, as `minisign -G` prints it, or the path of its .pub file)")
  endif()
  string(LENGTH "${key}" _length)
  if(NOT _length EQUAL 56)
    message(FATAL_ERROR "LARKSPUR_FIRMWARE_PUBLIC_KEY: '${setting}' is not a minisign public key "
                        "(its base64 line has 56 characters)")
  endif()
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()

# larkspur_make_demo_signing_key()
#
# The demo and the tests publish catalogues signed like the maker's, with a
# key pair made once for this build folder by Debian's minisign tool (no
# password). Defines larkspur_demo_signing_key, an interface library whose
# header LarkspurDemoSigningKey.h holds both halves; only the demo, the
# loopback test programs and the tests may use it, never a shipped program.
# Sets LARKSPUR_DEMO_SECRET_KEY_FILE, the secret key's path.
function(larkspur_make_demo_signing_key)
  set(folder "${PROJECT_BINARY_DIR}/demo-signing-key")
  set(pub "${folder}/demo.pub")
  set(sec "${folder}/demo.key")

  if(NOT EXISTS "${pub}" OR NOT EXISTS "${sec}")
    find_program(LARKSPUR_MINISIGN minisign)
    if(NOT LARKSPUR_MINISIGN)
      message(FATAL_ERROR "The demo and the tests sign their catalogues with a key made by minisign: "
                          "run scripts/setup.sh (it installs Debian's minisign)")
    endif()
    file(MAKE_DIRECTORY "${folder}")
    file(REMOVE "${pub}" "${sec}")
    execute_process(COMMAND "${LARKSPUR_MINISIGN}" -G -W -p "${pub}" -s "${sec}"
                    RESULT_VARIABLE _result OUTPUT_QUIET ERROR_VARIABLE _error)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "minisign could not make the demo's key pair: ${_error}")
    endif()
  endif()

  file(STRINGS "${pub}" _pub_lines)
  file(STRINGS "${sec}" _sec_lines)
  list(GET _pub_lines 1 LARKSPUR_DEMO_PUBLIC_KEY)
  list(GET _sec_lines 1 LARKSPUR_DEMO_SECRET_KEY)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/DemoSigningKey.h.in" "${folder}/LarkspurDemoSigningKey.h" @ONLY)

  add_library(larkspur_demo_signing_key INTERFACE)
  target_include_directories(larkspur_demo_signing_key INTERFACE "${folder}")
  # For tests whose server runs in a program of another build (the Wine
  # tests' device host) and must sign with this build's key.
  set(LARKSPUR_DEMO_SECRET_KEY_FILE "${sec}" PARENT_SCOPE)
endfunction()
