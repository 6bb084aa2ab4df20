# Build setting of meeting mode: the meetings service's base address. Release builds take an https address of
# a host that is not local; a test build defaults to the fake service on a fixed loopback port (start it with
# `fake-meetings-service --port 47462`) and may be given any loopback http:// address.
if(TARNEL_TEST_BUILD)
  set(_tarnel_default_meetings "http://127.0.0.1:47462")
else()
  set(_tarnel_default_meetings "https://meetings.ombrel.dev")
endif()
set(TARNEL_MEETINGS_SERVICE_URL "${_tarnel_default_meetings}" CACHE STRING
    "Base address of the meetings service (https; a test build may use a loopback http:// address)")

if(TARNEL_TEST_BUILD)
  set(_tarnel_meetings_pattern "^(https://[^/?#@]+|http://(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?)(/[^?#]*)?$")
else()
  set(_tarnel_meetings_pattern "^https://[^/?#@]+(/[^?#]*)?$")
endif()
if(NOT TARNEL_MEETINGS_SERVICE_URL MATCHES "${_tarnel_meetings_pattern}"
   OR (NOT TARNEL_TEST_BUILD AND TARNEL_MEETINGS_SERVICE_URL MATCHES "^https://(localhost|127\\.0\\.0\\.1|\\[::1\\])([:/]|$)"))
  message(FATAL_ERROR "TARNEL_MEETINGS_SERVICE_URL must be an https address of a host that is not local"
                      " (a test build may use a loopback http:// address)")
endif()

if(TARNEL_TEST_BUILD)
  set(_tarnel_meetings_loopback 1)
else()
  set(_tarnel_meetings_loopback 0)
endif()
target_compile_definitions(tarnel_app PRIVATE
  TARNEL_MEETINGS_SERVICE_URL="${TARNEL_MEETINGS_SERVICE_URL}"
  TARNEL_MEETINGS_ALLOW_LOOPBACK_HTTP=${_tarnel_meetings_loopback})
