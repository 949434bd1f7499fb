# larkspur_check_firmware_server_url(<url> <loopback_http_allowed>)
#
# The firmware list is the only thing that vouches for a firmware file's
# digest, so the program fetches it over HTTPS only. Plain HTTP is accepted for
# 127.0.0.1 alone, and only in a build that also makes the tests or the demo,
# whose servers run there; the configure output then says so. Anything else
# stops the configuration.
function(larkspur_check_firmware_server_url url loopback_http_allowed)
  if(NOT url MATCHES "/$")
    message(FATAL_ERROR "LARKSPUR_FIRMWARE_SERVER_URL must end in /: '${url}'")
  endif()

  if(url MATCHES "^https://[^/]+/")
    return()
  endif()

  # A port may follow the address, nothing else: "127.0.0.1.example" or
  # "127.0.0.1:80@example" would name another host.
  if(url MATCHES "^http://127\\.0\\.0\\.1(:[0-9]+)?/")
    if(loopback_http_allowed)
      message(WARNING
        "LARKSPUR_FIRMWARE_SERVER_URL is plain HTTP on this machine ('${url}'). "
        "This is allowed only because the tests or the demo are built; the program "
        "of this build fetches its firmware list unencrypted from 127.0.0.1 and must "
        "not be shipped.")
      return()
    endif()
    message(FATAL_ERROR
      "LARKSPUR_FIRMWARE_SERVER_URL '${url}' is plain HTTP: a build without the tests "
      "and the demo (LARKSPUR_BUILD_TESTS and LARKSPUR_BUILD_DEMO off) needs an https:// address.")
  endif()

  message(FATAL_ERROR
    "LARKSPUR_FIRMWARE_SERVER_URL '${url}' is not an https:// address. The firmware "
    "list must come over HTTPS; plain HTTP is allowed only for http://127.0.0.1 in a "
    "build with the tests or the demo.")
endfunction()
