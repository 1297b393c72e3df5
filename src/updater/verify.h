#pragma once
// Checks of a downloaded archive: its size, SHA-256 and Ed25519 signature (OpenSSL EVP; no crypto of our own).
#include <filesystem>
#include <string>

#include "core/result.h"
#include "updater/release.h"

namespace lanterna::updater {

// The PEM public key this build trusts (compiled in; the private key never is).
const std::string& builtin_public_key();

// Refuses with a message naming which check failed; the file is left for the caller to remove.
Status verify_archive(const std::filesystem::path& archive, const Release& release, const std::string& public_key_pem);

}  // namespace lanterna::updater
