#pragma once
// The signatures and encryption the platforms' callbacks use (compare them with constant_time_equal: a forger must
// not learn a signature byte by byte).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"  // constant_time_equal, for checking these signatures

namespace lanterna::router_program {

std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes

// Feishu signs a callback with sha256_hex(timestamp + nonce + encrypt_key + body).
std::string feishu_signature(std::string_view timestamp, std::string_view nonce, std::string_view encrypt_key,
                             std::string_view body);
// DingTalk signs a robot callback with base64(HMAC-SHA256(app_secret, timestamp + "\n" + app_secret)).
std::string dingtalk_signature(std::string_view timestamp_ms, std::string_view app_secret);
// Feishu's encrypted callback body: base64(iv + AES-256-CBC(sha256(encrypt_key), json)). None when it does not
// decrypt.
std::optional<std::string> feishu_decrypt(std::string_view encrypted, std::string_view encrypt_key);
std::string feishu_encrypt(std::string_view plain, std::string_view encrypt_key, std::string_view iv16);

}  // namespace lanterna::router_program
