# The client's OpenSSL on Linux: the static build of scripts/openssl.sh (Debian's source, the
# Windows build's options), as the targets OpenSSL::SSL and OpenSSL::Crypto. The hello must
# not depend on the host's libssl or its policies, so the system's library is never linked
# by our code; only what the desktop module's own libraries load (libcurl) uses it.
#
# HUSHWAY_OPENSSL_PREFIX names a finished build to use instead; empty (the default) runs the
# script at every configure, which answers at once from its cache when nothing changed.

set(HUSHWAY_OPENSSL_PREFIX "" CACHE PATH
    "The client's static OpenSSL (include/, lib/); empty: built by scripts/openssl.sh")

set(hushway_openssl_prefix "${HUSHWAY_OPENSSL_PREFIX}")
if(NOT hushway_openssl_prefix)
  message(STATUS "The client's OpenSSL: scripts/openssl.sh (minutes the first time on a machine)")
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/openssl.sh
                  OUTPUT_VARIABLE hushway_openssl_prefix
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE hushway_openssl_status)
  if(NOT hushway_openssl_status EQUAL 0)
    message(FATAL_ERROR "scripts/openssl.sh failed (${hushway_openssl_status}); its output above says why")
  endif()
endif()

foreach(file include/openssl/opensslv.h lib/libssl.a lib/libcrypto.a)
  if(NOT EXISTS "${hushway_openssl_prefix}/${file}")
    message(FATAL_ERROR "the client's OpenSSL in \"${hushway_openssl_prefix}\" has no ${file}")
  endif()
endforeach()
file(STRINGS "${hushway_openssl_prefix}/include/openssl/opensslv.h" hushway_openssl_version
     REGEX "^# *define +OPENSSL_FULL_VERSION_STR +\"[^\"]+\"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" hushway_openssl_version "${hushway_openssl_version}")
if(NOT hushway_openssl_version MATCHES "^3\\.0\\.")
  message(FATAL_ERROR "the client's OpenSSL is ${hushway_openssl_version}, not 3.0")
endif()
message(STATUS "The client's OpenSSL: ${hushway_openssl_version}, static, in ${hushway_openssl_prefix}")

add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${hushway_openssl_prefix}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${hushway_openssl_prefix}/include"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${hushway_openssl_prefix}/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# Whatever a program or module exports, OpenSSL's symbols stay inside it: a shared libssl that
# a system library brings along binds to its own libcrypto, never to ours, and ours to ours.
add_link_options(LINKER:--exclude-libs,libssl.a:libcrypto.a)
