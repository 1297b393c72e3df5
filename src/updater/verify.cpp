/*
 * Checks a downloaded archive against the feed's Release in order of cost: file size, SHA-256
 * digest, then the Ed25519 signature through OpenSSL's EVP interface with a PEM public key. The
 * first failing check returns its own message and skips the rest. The file is read into memory
 * once, and the digest and the signature are both checked over those bytes.
 */
#include "updater/verify.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>

#include "core/crypto.h"
#include "updater/public_key.h"

namespace lanterna::updater {

// Built once and kept for the process, so callers may hold the returned reference.
const std::string& builtin_public_key() {
    static const std::string key = kUpdatePublicKeyPem;
    return key;
}

Status verify_archive(const std::filesystem::path& archive, const Release& release, const std::string& public_key_pem) {
    std::error_code ec;
    auto size = std::filesystem::file_size(archive, ec);
    if (ec) return make_error("Failed to read the downloaded update: " + ec.message());
    // Comparing the size first rejects a wrong file before reading it, and bounds the buffer below
    // by the feed's announced size.
    if (size != release.size)
        return make_error("The downloaded update has " + std::to_string(size) + " bytes, the feed announced " +
                          std::to_string(release.size));
    std::string bytes(size, '\0');
    std::ifstream in(archive, std::ios::binary);
    if (!in.read(bytes.data(), std::streamsize(size))) return make_error("Failed to read the downloaded update");
    if (sha256_hex(bytes) != release.sha256)
        return make_error("The downloaded update does not match the SHA-256 digest of the feed");

    // An empty key refuses the update instead of skipping the signature check.
    if (public_key_pem.empty()) return make_error("This build has no update signing key, so it cannot verify updates");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_key_pem.data(), int(public_key_pem.size())),
                                                  &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    // Any other key type is refused, so the 64-byte signature is checked only as Ed25519.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return make_error("The update signing key of this build is not an Ed25519 public key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 signs the message itself (no separate digest), so the whole archive goes through in one call.
    bool good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(release.signature.data()),
                                 release.signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size()) == 1;
    if (!good) return make_error("The downloaded update is not signed by Lanterna's update key");
    return ok_status();
}

}  // namespace lanterna::updater
