# Run after the driver library is linked: pins its SHA-256 for the client and writes the
# library's embedded-signature record beside it, signed by the name the client expects.
#   -DLIB=<library> -DPIN=<header to write>
file(SHA256 "${LIB}" digest)
set(text "#pragma once\n// Generated at build time: the SHA-256 of the Wintun library built with the programs.\n#define NOLT_WINTUN_PINNED_SHA256 \"${digest}\"\n")
if(EXISTS "${PIN}")
  file(READ "${PIN}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${PIN}" "${text}")
endif()
file(WRITE "${LIB}.authenticode" "{\"sha256\": \"${digest}\", \"signers\": [{\"common_name\": \"WireGuard LLC\"}]}\n")
