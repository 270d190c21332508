# Values fixed per release and shared with the people who run the gateways. They are cache
# variables so that a release build can set its own (-DHUSHWAY_GATEWAY_KEY=...), and they
# reach code only through the generated header hushway/build_settings.h: link a target with
# hushway_build_settings to include it.

set(HUSHWAY_GATEWAY_KEY "rRNQa6NSzisqoQCYqRQ6NWvroy4Ml1kB" CACHE STRING
    "Gateway key: 32 ASCII letters and digits shared with the gateway operator")
set(HUSHWAY_KNOCK_STEP_SECONDS "30" CACHE STRING
    "Seconds per knock time step; the knock value changes once per step")

set(HUSHWAY_ACCOUNT_ORIGIN "https://account.corvanehushway.com" CACHE STRING
    "Origin of the account service (scheme and host, no path); HUSHWAY_ACCOUNT_URL overrides it")
set(HUSHWAY_DPAPI_ENTROPY "CorvaneHushway-Secrets-v01" CACHE STRING
    "26 ASCII letters, digits, '.', '_' or '-' mixed into every DPAPI seal; builds that share secrets files share it")

if(NOT HUSHWAY_GATEWAY_KEY MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "HUSHWAY_GATEWAY_KEY must be 32 ASCII letters and digits")
endif()
string(LENGTH "${HUSHWAY_GATEWAY_KEY}" hushway_key_length)
if(NOT hushway_key_length EQUAL 32)
  message(FATAL_ERROR "HUSHWAY_GATEWAY_KEY must be 32 characters long, not ${hushway_key_length}")
endif()
if(NOT HUSHWAY_KNOCK_STEP_SECONDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "HUSHWAY_KNOCK_STEP_SECONDS must be a positive whole number")
endif()
if(NOT HUSHWAY_ACCOUNT_ORIGIN MATCHES "^https://[^/?#\"\\\\ ]+$")
  message(FATAL_ERROR "HUSHWAY_ACCOUNT_ORIGIN must be https:// and a host (and port), without a path")
endif()
string(LENGTH "${HUSHWAY_DPAPI_ENTROPY}" hushway_entropy_length)
if(NOT HUSHWAY_DPAPI_ENTROPY MATCHES "^[A-Za-z0-9._-]+$" OR NOT hushway_entropy_length EQUAL 26)
  message(FATAL_ERROR "HUSHWAY_DPAPI_ENTROPY must be 26 ASCII letters, digits, '.', '_' or '-'")
endif()

# The desktop application: the gateway used when the page names none, and the reverse-domain
# identifier that keeps one instance per user session (also the .desktop file's and icon's name).
set(HUSHWAY_DEFAULT_GATEWAY "rbx.gw.corvane.net" CACHE STRING
    "Gateway host the application connects to when the page gives none")
set(HUSHWAY_APP_ID "com.corvane.Hushway" CACHE STRING
    "Single-instance identifier of the desktop application (reverse-domain form)")
if(NOT HUSHWAY_APP_ID MATCHES "^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z][A-Za-z0-9_]*)+$")
  message(FATAL_ERROR "HUSHWAY_APP_ID must be a reverse-domain name such as com.example.App")
endif()

set(HUSHWAY_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${HUSHWAY_GENERATED_DIR}/hushway/build_settings.h @ONLY)

add_library(hushway_build_settings INTERFACE)
target_include_directories(hushway_build_settings INTERFACE ${HUSHWAY_GENERATED_DIR})
