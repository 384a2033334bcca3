#pragma once
// The `keygen` and `pubkey` subcommands: the identity key file and the public key file
// for the server operator.
#include "common/result.hpp"

#include <filesystem>

namespace nolt::client {

// Writes a new identity to `output` ("N-OLT-IDENTITY-v1", public key, seed; standard
// Base64, one line each). The file is owner-only and replaces any old file only once
// it is written whole.
Status run_keygen(const std::filesystem::path& output);

// Writes "N-OLT-PUBLICKEY-v1" and line 2 of the identity key file `key` to `output`.
// Fails with "Invalid key file format: {quoted key path}" when `key` has fewer than three
// lines or another header; every failure names the file it concerns.
Status run_pubkey(const std::filesystem::path& key, const std::filesystem::path& output);

}  // namespace nolt::client
