#pragma once
// Issued tokens in the server's database: only their SHA-256 hashes, with id, scope, label and times.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "quillion-server/database.h"

namespace lanterna::server_program {

enum class TokenScope { Owner, Collaborator };

std::string_view scope_name(TokenScope scope);
std::optional<TokenScope> scope_from_name(std::string_view name);

struct IssuedToken {
    std::string id;  // "tok_" + 16 hex
    TokenScope scope = TokenScope::Collaborator;
    std::optional<std::string> label;
    std::uint64_t created_at = 0;  // ms since the epoch
    std::string token_hash;        // sha256 hex of the secret
};

class TokenStore {
public:
    // `realm` keeps the tokens of one server apart from another's that shares the database.
    TokenStore(std::shared_ptr<Database> db, std::string realm);
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    Status insert(const IssuedToken& token);
    // True when a live token of this realm had that id.
    Result<bool> revoke(const std::string& id, std::uint64_t now);
    // Live tokens of this realm, oldest first.
    Result<std::vector<IssuedToken>> live() const;
    const std::filesystem::path& path() const { return db_->path(); }

private:
    std::shared_ptr<Database> db_;
    std::string realm_;
};

}  // namespace lanterna::server_program
