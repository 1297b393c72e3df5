#pragma once
// The server's database: issued tokens (only their SHA-256 hashes) in a SQLite file in the data folder, with a
// schema version so later tables join through new migration steps. The file is the owner's alone (0600 in a
// 0700 folder); WAL lets a second reader look in while the server writes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

struct sqlite3;

namespace lanterna::server_program {

inline constexpr const char* kDatabaseFileName = "quillion-server.db";
inline constexpr int kSchemaVersion = 1;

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
    // Creates the folder and file when missing, applies the migrations. `realm` keeps the tokens of one server
    // apart from another's that shares the folder.
    static Result<std::unique_ptr<TokenStore>> open(const std::filesystem::path& data_dir, std::string realm);
    ~TokenStore();
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    Status insert(const IssuedToken& token);
    // True when a live token of this realm had that id.
    Result<bool> revoke(const std::string& id, std::uint64_t now);
    // Live tokens of this realm, oldest first.
    Result<std::vector<IssuedToken>> live() const;

    const std::filesystem::path& path() const { return path_; }

private:
    TokenStore(sqlite3* db, std::filesystem::path path, std::string realm)
        : db_(db), path_(std::move(path)), realm_(std::move(realm)) {}
    mutable std::mutex mutex_;
    sqlite3* db_;
    std::filesystem::path path_;
    std::string realm_;
};

}  // namespace lanterna::server_program
