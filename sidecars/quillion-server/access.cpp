/*
 * Decides who a request comes from. Access keeps SHA-256 hashes of the client and host tokens,
 * plus an in-memory copy of the issued tokens that load() fills from the TokenStore. authenticate
 * compares only hashes against that memory, under the mutex. issue and revoke change the store
 * first and the memory second, so a storage failure leaves the memory unchanged. Until load()
 * runs, only tokens issued by this process are known.
 */
#include "quillion-server/access.h"

#include <algorithm>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/text.h"

namespace lanterna::server_program {
namespace {

// Issued secrets: 256 bits of entropy.
constexpr std::size_t kSecretHexDigits = 64;

}  // namespace

std::optional<std::string> bearer_secret(std::string_view authorization) {
    std::string value = trim(authorization);
    // The value must hold at least the 7 characters "bearer ", compared in lower case, so "BEARER
    // x" is accepted. For example, "  Bearer  abc " trims to "Bearer  abc" and yields "abc"; a
    // bare "Bearer" yields none.
    if (value.size() < 7 || to_lower_ascii(value.substr(0, 7)) != "bearer ") return std::nullopt;
    std::string secret = trim(std::string_view(value).substr(7));
    if (secret.empty()) return std::nullopt;
    return secret;
}

Access::Access(const std::optional<std::string>& client_token, const std::optional<std::string>& host_token,
               std::unique_ptr<TokenStore> store)
    : store_(std::move(store)) {
    // Only hashes are kept. A token that is absent leaves its hash unset, so that kind of caller
    // can never match.
    if (client_token) client_hash_ = sha256_hex(*client_token);
    if (host_token) host_hash_ = sha256_hex(*host_token);
}

Status Access::load() {
    // The store is read outside the lock, and issued_ is then replaced as a whole.
    TRY(auto live, store_->live());
    std::lock_guard lock(mutex_);
    issued_ = std::move(live);
    return ok_status();
}

std::optional<Caller> Access::authenticate(std::string_view authorization, std::string_view host_token) const {
    // Every candidate is compared, so the time taken does not say which one matched.
    std::optional<Caller> found;
    // A valid host header decides the answer at the end, whatever the bearer secret says.
    if (!is_blank(host_token) && host_hash_) {
        if (constant_time_equal(sha256_hex(trim(host_token)), *host_hash_))
            found = Caller{CallerKind::Host, std::nullopt};
    }
    auto secret = bearer_secret(authorization);
    // With no bearer secret, the answer is the host header match or none.
    if (!secret) return found;
    std::string hash = sha256_hex(*secret);
    std::optional<Caller> bearer;
    // Later matches overwrite earlier ones. For the same secret, the host beats the client, and an
    // issued token beats both. The loop does not break, so every issued hash is compared and the
    // last match is kept.
    if (client_hash_ && constant_time_equal(hash, *client_hash_)) bearer = Caller{CallerKind::Client, std::nullopt};
    if (host_hash_ && constant_time_equal(hash, *host_hash_)) bearer = Caller{CallerKind::Host, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        for (const auto& token : issued_) {
            if (!constant_time_equal(hash, token.token_hash)) continue;
            bearer = Caller{token.scope == TokenScope::Owner ? CallerKind::Owner : CallerKind::Collaborator, token.id};
        }
    }
    if (found && found->kind == CallerKind::Host) return found;
    return bearer;
}

Result<NewToken> Access::issue(TokenScope scope, std::optional<std::string> label) {
    NewToken made;
    // The secret is 64 hex digits; the id is "tok_" followed by 16 hex digits.
    made.secret = random_hex(kSecretHexDigits);
    made.record.id = "tok_" + random_hex(16);
    made.record.scope = scope;
    made.record.label = std::move(label);
    made.record.created_at = now_ms();
    made.record.token_hash = sha256_hex(made.secret);
    // The record is stored before it is added to memory. If the insert fails, the token is never
    // usable and its secret is lost.
    TRY_STATUS(store_->insert(made.record));
    std::lock_guard lock(mutex_);
    issued_.push_back(made.record);
    return made;
}

std::vector<IssuedToken> Access::list() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers iterate without holding the lock.
    return issued_;
}

Result<bool> Access::revoke(const std::string& id) {
    // A store failure returns before memory is touched.
    TRY(bool revoked, store_->revoke(id, now_ms()));
    std::lock_guard lock(mutex_);
    auto before = issued_.size();
    issued_.erase(std::remove_if(issued_.begin(), issued_.end(), [&](const IssuedToken& t) { return t.id == id; }),
                  issued_.end());
    // Counts as revoked when either the store or the memory held the id.
    return revoked || issued_.size() != before;
}

}  // namespace lanterna::server_program
