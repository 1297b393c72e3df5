/*
 * Checks, describes, stores and renders shareable bundles: JSON objects of type skill, skills-set
 * or workspace-profile. validate_bundle normalizes an incoming payload into the form that is kept.
 * summarize_bundle turns a bundle into a title, a description and an item list, which bundle_page
 * renders as a small HTML page with a link to the data. Bundles live in the bundles table under
 * ids from new_bundle_id, and each read or write holds the database mutex.
 */
#include "quillion-server/bundle_format.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "quillion-server/database.h"

namespace lanterna::server_program {
namespace {

// A member counts only if it is a string that is not blank; numbers, nulls and whitespace fail.
bool filled_string(const Json& object, const char* name) {
    return object.contains(name) && object[name].is_string() && !is_blank(object[name].get<std::string>());
}

std::string string_or(const Json& object, const char* name, std::string fallback) {
    return filled_string(object, name) ? trim(object[name].get<std::string>()) : std::move(fallback);
}

// plural(1, ...) gives "1 skill", plural(3, ...) gives "3 skills", and 0 takes the plural form.
std::string plural(std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Gives an empty list for anything but an array. Entries without a usable name are skipped.
std::vector<std::string> skill_names(const Json& skills) {
    std::vector<std::string> out;
    if (!skills.is_array()) return out;
    for (const auto& skill : skills)
        if (skill.is_object() && filled_string(skill, "name")) out.push_back(trim(skill["name"].get<std::string>()));
    return out;
}

}  // namespace

// A missing schemaVersion is accepted and set to 1; any other value fails. A copy is changed and
// returned, so the caller's payload is untouched. A skill needs a name and content. A skills-set
// keeps only skills with both and fails when none are left. A workspace-profile needs a workspace
// object and drops files that have no path.
Result<Json> validate_bundle(const Json& payload) {
    if (!payload.is_object()) return make_error("Invalid bundle payload.");
    if (payload.contains("schemaVersion") && payload["schemaVersion"] != 1)
        return make_error("Unsupported bundle schema version.");
    Json bundle = payload;
    bundle["schemaVersion"] = 1;
    std::string type =
        payload.contains("type") && payload["type"].is_string() ? payload["type"].get<std::string>() : "";
    if (type == "skill") {
        if (!filled_string(payload, "name") || !filled_string(payload, "content"))
            return make_error("Invalid skill bundle payload.");
        return bundle;
    }
    if (type == "skills-set") {
        Json kept = Json::array();
        if (payload.contains("skills") && payload["skills"].is_array())
            for (const auto& skill : payload["skills"])
                if (skill.is_object() && filled_string(skill, "name") && filled_string(skill, "content"))
                    kept.push_back(skill);
        if (kept.empty()) return make_error("Skills set bundle has no importable skills.");
        bundle["skills"] = std::move(kept);
        bundle["name"] = string_or(payload, "name", "Shared skills");
        return bundle;
    }
    if (type == "workspace-profile") {
        if (!payload.contains("workspace") || !payload["workspace"].is_object())
            return make_error("Workspace profile bundle is missing workspace payload.");
        Json& workspace = bundle["workspace"];
        if (workspace.contains("files") && workspace["files"].is_array()) {
            Json kept = Json::array();
            for (const auto& file : workspace["files"])
                if (file.is_object() && filled_string(file, "path")) kept.push_back(file);
            workspace["files"] = std::move(kept);
        }
        bundle["name"] = string_or(payload, "name", "Shared workspace profile");
        return bundle;
    }
    // An absent or non-string type is reported as "unknown".
    return make_error(fmt::format("Unsupported bundle type: {}", type.empty() ? "unknown" : type));
}

// Any type other than skill and skills-set is described as a workspace profile, so this relies on
// validate_bundle having run. A description in the bundle takes the place of the generated one.
BundleSummary summarize_bundle(const Json& bundle) {
    BundleSummary out;
    std::string type = bundle.value("type", "");
    std::string name = string_or(bundle, "name", "");
    std::string description = string_or(bundle, "description", "");
    if (type == "skill") {
        out.title = "Import 1 skill";
        out.description = !description.empty()
                              ? description
                              : fmt::format("Add `{}` to an existing worker or create a new one for it.", name);
        out.items.push_back(name);
    } else if (type == "skills-set") {
        out.items = skill_names(bundle.value("skills", Json::array()));
        out.title = "Import " + plural(out.items.size(), "skill", "skills");
        out.description = !description.empty()
                              ? description
                              : fmt::format("{} is ready to import into an existing worker or a new worker.", name);
    } else {
        const Json workspace = bundle.value("workspace", Json::object());
        out.title = !name.empty() ? name : "Open workspace bundle";
        out.description = !description.empty() ? description
                                               : fmt::format(
                                                     "{} is ready to start in a new worker or import into an "
                                                     "existing one.",
                                                     name.empty() ? "This workspace bundle" : name);
        // Items list skill names first, then the command count, config markers and portable file
        // count. Two commands add "2 commands", and none adds nothing.
        out.items = skill_names(workspace.value("skills", Json::array()));
        auto count = [&](const char* member) {
            return workspace.contains(member) && workspace[member].is_array() ? workspace[member].size() : 0;
        };
        if (auto n = count("commands")) out.items.push_back(plural(n, "command", "commands"));
        if (workspace.contains("opencode") && workspace["opencode"].is_object())
            out.items.emplace_back("OpenCode config");
        if (workspace.contains("quillion") && workspace["quillion"].is_object())
            out.items.emplace_back("Lanterna config");
        if (auto n = count("files")) out.items.push_back(plural(n, "portable file", "portable files"));
    }
    return out;
}

// Decodes the random hex into bytes, then packs them six bits at a time into the URL-safe
// alphabet, without padding; three bytes give four characters. For 16 bytes, 21 full characters
// come out and 2 bits remain for the last character. The result must pass is_bundle_id.
std::string new_bundle_id() {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string hex = random_hex(32);
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        // buffer keeps growing past 32 bits, but at most 13 bits are ever pending, and the mask
        // reads only those.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 63]);
        }
    }
    // The spare bits are shifted to the top of one last character, and its low bits are zero.
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
    return out;
}

// Accepts 8 to 64 characters, each a letter, a digit, '-' or '_', which covers every character
// new_bundle_id emits.
bool is_bundle_id(std::string_view id) {
    if (id.size() < 8 || id.size() > 64) return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// The mutex is held for the whole prepare, bind and run sequence. Parameters are bound by 1-based
// position in the order of the column list.
Status store_bundle(Database& database, const StoredBundle& bundle) {
    std::lock_guard lock(database.mutex());
    Statement insert(database,
                     "INSERT INTO bundles (id, bundle_type, name, payload, created_at) VALUES (?, ?, ?, ?, ?)");
    if (!insert.ok()) return make_error(insert.error());
    insert.text(1, bundle.id);
    insert.text(2, bundle.bundle_type);
    insert.text(3, bundle.name);
    insert.text(4, bundle.payload);
    insert.integer(5, bundle.created_at);
    return insert.run();
}

Result<std::optional<StoredBundle>> load_bundle(Database& database, const std::string& id) {
    std::lock_guard lock(database.mutex());
    Statement select(database, "SELECT bundle_type, name, payload, created_at FROM bundles WHERE id = ?");
    if (!select.ok()) return make_error(select.error());
    select.text(1, id);
    auto step = select.step();
    // No matching row gives an empty optional, not an error. A stored null payload is read back as
    // the text "null".
    if (step == Step::Done) return std::optional<StoredBundle>();
    if (step == Step::Error) return make_error(select.error());
    StoredBundle out;
    out.id = id;
    out.bundle_type = select.column_text(0);
    out.name = select.column_optional_text(1);
    out.payload = select.column_optional_text(2).value_or("null");
    out.created_at = select.column_integer(3);
    return std::optional<StoredBundle>(std::move(out));
}

// Every inserted value, data_href included, is HTML-escaped. The doubled braces in the format
// string are literal CSS braces for fmt.
std::string bundle_page(const Json& bundle, const std::string& data_href) {
    auto summary = summarize_bundle(bundle);
    std::string type = bundle.value("type", "");
    std::string kind = type == "skill" ? "Skill" : type == "skills-set" ? "Skills set" : "Workspace profile";
    std::string items;
    for (const auto& item : summary.items) items += "<li>" + html_escape(item) + "</li>";
    return fmt::format(
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>{title}</title><style>"
        "body{{font-family:system-ui,sans-serif;margin:0;background:#f6f6f4;color:#1d1d1b}}"
        "main{{max-width:40rem;margin:3rem auto;padding:1.5rem 2rem;background:#fff;border:1px solid #e2e2de;"
        "border-radius:10px}}.kind{{font-size:.8rem;text-transform:uppercase;letter-spacing:.06em;color:#6b6b66}}"
        "h1{{font-size:1.4rem;margin:.3rem 0 .8rem}}ul{{padding-left:1.2rem}}a{{color:#8a5a00}}"
        "</style></head><body><main><p class=\"kind\">Lanterna bundle &middot; {kind}</p><h1>{title}</h1>"
        "<p>{description}</p>{list}<p><a href=\"{href}\">Bundle data (JSON)</a></p>"
        "<p class=\"kind\">Open this link in Lanterna to import it.</p></main></body></html>\n",
        fmt::arg("title", html_escape(summary.title)), fmt::arg("kind", html_escape(kind)),
        fmt::arg("description", html_escape(summary.description)),
        fmt::arg("list", items.empty() ? "" : "<ul>" + items + "</ul>"), fmt::arg("href", html_escape(data_href)));
}

}  // namespace lanterna::server_program
