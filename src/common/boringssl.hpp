#pragma once
// Every file that touches TLS or crypto includes this first: a target that picked up
// the system OpenSSL headers instead of BoringSSL's fails to compile here.
#include <openssl/is_boringssl.h>
