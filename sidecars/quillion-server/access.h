#pragma once
// Who is calling: the client token (Authorization: Bearer), the host token (X-Quillion-Host-Token) or a token
// this server issued. Secrets are only ever compared as SHA-256 hashes, in constant time. The issued tokens live
// in memory too, so the check on each request head never touches the disk.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillion-server/token_store.h"

namespace lanterna::server_program {

enum class CallerKind { Client, Host, Owner, Collaborator };

struct Caller {
    CallerKind kind = CallerKind::Collaborator;
    std::optional<std::string> token_id;  // for issued tokens
    // The host and the owner may hand out and take back tokens; the client token counts as the owner's.
    bool may_manage_tokens() const { return kind != CallerKind::Collaborator; }
};

// The secret of "Bearer <secret>" (scheme case-insensitive), or none.
std::optional<std::string> bearer_secret(std::string_view authorization);

struct NewToken {
    IssuedToken record;
    std::string secret;  // shown once, never stored
};

class Access {
public:
    Access(const std::optional<std::string>& client_token, const std::optional<std::string>& host_token,
           std::unique_ptr<TokenStore> store);

    // Reads the live issued tokens from the database.
    Status load();
    // From the request's Authorization and X-Quillion-Host-Token values.
    std::optional<Caller> authenticate(std::string_view authorization, std::string_view host_token) const;

    Result<NewToken> issue(TokenScope scope, std::optional<std::string> label);
    std::vector<IssuedToken> list() const;
    // False when no live token has that id.
    Result<bool> revoke(const std::string& id);

    const TokenStore& store() const { return *store_; }

private:
    std::optional<std::string> client_hash_, host_hash_;
    std::unique_ptr<TokenStore> store_;
    mutable std::mutex mutex_;
    std::vector<IssuedToken> issued_;
};

}  // namespace lanterna::server_program
