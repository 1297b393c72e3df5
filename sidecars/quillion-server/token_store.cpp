/*
 * Keeps issued tokens in the shared database, one row per token, each tagged with this store's
 * realm. Each method holds the database's mutex for its whole statement and binds realm_, so one
 * server never sees or revokes another's rows. Revoking stamps revoked_at instead of deleting the
 * row, and live() returns only unstamped rows.
 */
#include "quillion-server/token_store.h"

#include <fmt/format.h>

namespace lanterna::server_program {

// Every scope other than Owner is stored as "collaborator". scope_from_name reverses this and
// gives none for any other text.
std::string_view scope_name(TokenScope scope) { return scope == TokenScope::Owner ? "owner" : "collaborator"; }

std::optional<TokenScope> scope_from_name(std::string_view name) {
    if (name == "owner") return TokenScope::Owner;
    if (name == "collaborator") return TokenScope::Collaborator;
    return std::nullopt;
}

TokenStore::TokenStore(std::shared_ptr<Database> db, std::string realm)
    : db_(std::move(db)), realm_(std::move(realm)) {}

Status TokenStore::insert(const IssuedToken& token) {
    std::lock_guard lock(db_->mutex());
    Statement insert(*db_,
                     "INSERT INTO tokens (id, realm, scope, label, token_hash, created_at) VALUES (?, ?, ?, ?, ?, ?)");
    if (!insert.ok()) return make_error(insert.error());
    insert.text(1, token.id);
    insert.text(2, realm_);
    insert.text(3, std::string(scope_name(token.scope)));
    insert.text(4, token.label);
    insert.text(5, token.token_hash);
    insert.integer(6, static_cast<std::int64_t>(token.created_at));
    return insert.run();
}

// changes() is read under the same lock, so it counts this update alone. An unknown id, another
// realm's id, or a second revoke all give false.
Result<bool> TokenStore::revoke(const std::string& id, std::uint64_t now) {
    std::lock_guard lock(db_->mutex());
    Statement update(*db_, "UPDATE tokens SET revoked_at = ? WHERE id = ? AND realm = ? AND revoked_at IS NULL");
    if (!update.ok()) return make_error(update.error());
    update.integer(1, static_cast<std::int64_t>(now));
    update.text(2, id);
    update.text(3, realm_);
    TRY_STATUS(update.run());
    return db_->changes() > 0;
}

Result<std::vector<IssuedToken>> TokenStore::live() const {
    std::lock_guard lock(db_->mutex());
    // Rows that share a created_at keep insertion order through rowid. A row with an unknown scope
    // is skipped, and a step error discards the partial list.
    Statement select(
        *db_,
        "SELECT id, scope, label, token_hash, created_at FROM tokens WHERE realm = ? AND revoked_at IS NULL "
        "ORDER BY created_at, rowid");
    if (!select.ok()) return make_error(select.error());
    select.text(1, realm_);
    std::vector<IssuedToken> tokens;
    Step step;
    while ((step = select.step()) == Step::Row) {
        IssuedToken token;
        token.id = select.column_text(0);
        auto scope = scope_from_name(select.column_text(1));
        if (!scope) continue;  // written by a newer program; not ours to honour
        token.scope = *scope;
        token.label = select.column_optional_text(2);
        token.token_hash = select.column_text(3);
        token.created_at = static_cast<std::uint64_t>(select.column_integer(4));
        tokens.push_back(std::move(token));
    }
    if (step == Step::Error) return make_error(select.error());
    return tokens;
}

}  // namespace lanterna::server_program
