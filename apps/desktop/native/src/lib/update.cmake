# Build settings of the updater: the manifest endpoint and the update-signing public key (base64 of a minisign
# public-key file). Release builds take the values below unless the release pipeline sets its own; a test build
# signs with a key made for it in the build tree, so no real signing key is ever needed for tests.
if(TARNEL_TEST_BUILD)
  set(_tarnel_test_key ${CMAKE_BINARY_DIR}/update-test-key)
  find_program(TARNEL_MINISIGN minisign)
  if(TARNEL_MINISIGN AND NOT EXISTS ${_tarnel_test_key}.pub)
    execute_process(COMMAND ${TARNEL_MINISIGN} -G -W -p ${_tarnel_test_key}.pub -s ${_tarnel_test_key}.key
                    OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(EXISTS ${_tarnel_test_key}.pub)
    # base64 of the file, the form the configuration carries
    execute_process(COMMAND base64 -w0 ${_tarnel_test_key}.pub OUTPUT_VARIABLE _tarnel_default_key
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(_tarnel_default_endpoint "https://127.0.0.1:47461/downloads/latest.json")
else()
  set(_tarnel_default_endpoint "https://updates.ombrel.dev/tarnel/downloads/latest.json")
  set(_tarnel_default_key
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMThBNTgxNDE1REI3OUFENQpSV1RWbXJkZFFZR2xHSC9hVldieTRvM3pnd2M4amxBRVd6VkVxRTVRdzZuT1lDQXNveDdRSVNGYwo=")
endif()

set(TARNEL_UPDATE_ENDPOINT "${_tarnel_default_endpoint}" CACHE STRING
    "Update manifest address (https, path ending in /downloads/latest.json)")
set(TARNEL_UPDATE_PUBLIC_KEY "${_tarnel_default_key}" CACHE STRING
    "Update-signing public key: base64 of a minisign public-key file")

if(NOT TARNEL_UPDATE_ENDPOINT MATCHES "^https://[^/]+(/.*)?/downloads/latest\\.json$")
  message(FATAL_ERROR "TARNEL_UPDATE_ENDPOINT must be an https address ending in /downloads/latest.json")
endif()
string(LENGTH "${TARNEL_UPDATE_PUBLIC_KEY}" _tarnel_key_length)
if(NOT _tarnel_key_length EQUAL 152)
  message(FATAL_ERROR "TARNEL_UPDATE_PUBLIC_KEY must be the 152-character base64 of a minisign public-key file")
endif()

target_compile_definitions(tarnel_app PRIVATE
  TARNEL_UPDATE_ENDPOINT="${TARNEL_UPDATE_ENDPOINT}"
  TARNEL_UPDATE_PUBLIC_KEY="${TARNEL_UPDATE_PUBLIC_KEY}")
