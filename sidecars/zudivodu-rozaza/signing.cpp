/*
 * Computes the platforms' callback signatures and Feishu's body encryption with OpenSSL. DingTalk
 * uses HMAC-SHA256 and Feishu a SHA-256 hex digest over joined fields. The cipher is AES-256-CBC
 * keyed by the SHA-256 of Feishu's encrypt key, with the IV carried as the first 16 bytes of the
 * Base64 payload.
 */
#include "zudivodu-rozaza/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"

namespace lanterna::router_program {

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC sets length to the digest size, which is 32 bytes for SHA-256.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string feishu_signature(std::string_view timestamp, std::string_view nonce, std::string_view encrypt_key,
                             std::string_view body) {
    std::string text;
    text.reserve(timestamp.size() + nonce.size() + encrypt_key.size() + body.size());
    // The fields are joined with no separator, in exactly this order.
    text.append(timestamp).append(nonce).append(encrypt_key).append(body);
    return sha256_hex(text);
}

std::string dingtalk_signature(std::string_view timestamp_ms, std::string_view app_secret) {
    std::string text(timestamp_ms);
    text += "\n";
    text += app_secret;
    // The secret is both the HMAC key and the tail of the signed text: timestamp "123" signs
    // "123\n" followed by the secret.
    return base64_encode(hmac_sha256(app_secret, text));
}

}  // namespace lanterna::router_program

namespace lanterna::router_program {
namespace {

std::string sha256_raw(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::optional<std::string> aes_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view input) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    // CBC padding can add up to one 16-byte block, so input size plus 32 leaves room for Update
    // and Final together.
    std::string out(input.size() + 32, '\0');
    int written = 0, final_written = 0;
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, v, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, o, &written, reinterpret_cast<const unsigned char*>(input.data()),
                               static_cast<int>(input.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, o + written, &final_written) == 1;
    // The context is freed on success and failure alike, before the result is looked at.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
    return out;
}

}  // namespace

std::optional<std::string> feishu_decrypt(std::string_view encrypted, std::string_view encrypt_key) {
    auto raw = base64_decode(encrypted, LineBreaks::skip);
    // The payload needs at least a 16-byte IV plus one 16-byte cipher block; anything shorter
    // cannot decrypt.
    if (!raw || raw->size() < 32) return std::nullopt;
    // A 32-byte SHA-256 digest is exactly the length of an AES-256 key.
    return aes_cbc(false, sha256_raw(encrypt_key), std::string_view(*raw).substr(0, 16),
                   std::string_view(*raw).substr(16));
}

std::string feishu_encrypt(std::string_view plain, std::string_view encrypt_key, std::string_view iv16) {
    auto sealed = aes_cbc(true, sha256_raw(encrypt_key), iv16, plain);
    // The IV is put in front so feishu_decrypt can split it off the same way.
    return base64_encode(std::string(iv16) + sealed.value_or(""));
}

}  // namespace lanterna::router_program
