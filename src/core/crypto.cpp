/*
 * Hashing, random identifiers and equality comparison built on OpenSSL. random_bytes throws
 * std::runtime_error when RAND_bytes fails, so uuid_v4 and random_hex raise an exception instead
 * of returning a value.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace lanterna {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void random_bytes(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("entropy source failed");
}

}  // namespace

// SHA-256 yields 32 bytes, so the result is 64 characters; len is filled in by EVP_Digest.
std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    random_bytes(b.data(), b.size());
    // Sets the top nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
    // variant).
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0xF];
    }
    return out;
}

std::string random_hex(std::size_t count) {
    // Odd counts round up. Example: count 5 draws 3 bytes and writes 6 characters, then resize
    // cuts the result to 5.
    std::vector<unsigned char> b((count + 1) / 2);
    random_bytes(b.data(), b.size());
    std::string out;
    out.reserve(count);
    for (auto byte : b) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    out.resize(count);
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lanterna
