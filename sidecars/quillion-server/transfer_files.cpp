/*
 * Gathers what a workspace's .opencode set-up can carry to another machine and finds credentials
 * along the way. scan walks configuration JSON, reporting each secret-looking member as a
 * SensitiveItem and erasing it when asked. non_portable_reason decides which paths travel as plain
 * files, as structured skills and commands, or not at all, and read_portable_files applies it
 * under size and count limits. Skills and commands are read from plural and singular folders into
 * name-sorted records. Smaller helpers find symlinked path components and PEM private-key blocks,
 * and merge JSON objects.
 */
#include "quillion-server/transfer_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "content/content_files.h"
#include "content/skill_text.h"
#include "core/files.h"
#include "core/text.h"
#include "workspace/archive_names.h"

namespace lanterna::server_program {
namespace {

// Splits on every '/' and keeps empty parts: "a//b" gives a, "", b; "a/" gives a and ""; "" gives
// one empty part.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Lowercases and drops '-' and '_', so "API_Key" and "api-key" both become "apikey".
std::string squeezed_key(std::string_view key) {
    std::string out;
    for (char c : key)
        if (c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "{env:NAME}", "{file:...}" and "${NAME}" point at a secret kept elsewhere; they are not the secret.
bool is_reference(const std::string& value) {
    // The trimmed value needs at least 3 characters ending in '}', such as "${X}" or "{env:X}"; a
    // bare "${" is too short.
    auto text = trim(value);
    if (text.size() < 3 || text.back() != '}') return false;
    return starts_with(text, "{env:") || starts_with(text, "{file:") || starts_with(text, "${");
}

// Non-blank, non-reference strings and non-empty objects or arrays count. Numbers, booleans and
// null never count, so "password": 0 is neither reported nor erased.
bool carries_value(const Json& value) {
    if (value.is_string()) {
        auto text = value.get<std::string>();
        return !is_blank(text) && !is_reference(text);
    }
    if (value.is_object() || value.is_array()) return !value.empty();
    return false;
}

// The label of a member whose name says it holds a secret; none for other names.
std::optional<std::string> secret_label(std::string_view key) {
    // The checks run in this order, so "api_key_token" is labelled an API key, not a Token.
    // "token" counts only as a suffix: "authToken" matches, while "tokens" and "tokenizer" do not.
    // "keys" matches only as the whole name.
    auto k = squeezed_key(key);
    if (k.find("apikey") != std::string::npos || k == "keys") return "API key";
    if (k.find("password") != std::string::npos || k.find("passwd") != std::string::npos) return "Password";
    if (ends_with(k, "token")) return "Token";
    if (k.find("secret") != std::string::npos || k.find("privatekey") != std::string::npos ||
        k.find("accesskey") != std::string::npos || k.find("credential") != std::string::npos)
        return "Secret value";
    return std::nullopt;
}

void scan(Json& node, const std::string& path, std::string_view source, bool strip, std::vector<SensitiveItem>& out) {
    // Each finding's id is "source:where" and its detail is "source: where", with where shaped
    // like "a.b[2].c".
    auto report = [&](const std::string& where, const std::string& label) {
        out.push_back({fmt::format("{}:{}", source, where), label, fmt::format("{}: {}", source, where)});
    };
    if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) scan(node[i], fmt::format("{}[{}]", path, i), source, strip, out);
        return;
    }
    if (!node.is_object()) return;
    // "mcp.<server>" holds the server's environment and headers: every value there is a credential.
    bool mcp_server = starts_with(path, "mcp.") && std::count(path.begin(), path.end(), '.') == 1;
    std::vector<std::string> drop;
    for (auto& [key, value] : node.items()) {
        std::string where = path.empty() ? key : fmt::format("{}.{}", path, key);
        // Inside such a server, every value-carrying entry of environment, env or headers is
        // reported whatever its name. Those names are erased only after the inner loop, as drop's
        // keys are after the outer one, so no object is changed while its items() are being
        // iterated.
        if (mcp_server && (key == "environment" || key == "env" || key == "headers") && value.is_object()) {
            std::vector<std::string> inner;
            for (auto& [name, item] : value.items()) {
                if (!carries_value(item)) continue;
                report(fmt::format("{}.{}", where, name), key == "headers" ? "MCP header" : "MCP environment variable");
                inner.push_back(name);
            }
            if (strip)
                for (const auto& name : inner) value.erase(name);
            continue;
        }
        // A secret-named member that carries a value is reported and dropped whole, without
        // descending into it, so "credentials": {"a": "b"} is one finding. Empty ones fall through
        // and are scanned.
        if (auto label = secret_label(key); label && carries_value(value)) {
            report(where, *label);
            drop.push_back(key);
            continue;
        }
        scan(value, where, source, strip, out);
    }
    if (strip)
        for (const auto& key : drop) node.erase(key);
}

// Matches "<first>/skills/<name>/SKILL.md" or the singular folder. The first part is checked by
// non_portable_reason.
bool is_skill_file(const std::vector<std::string_view>& parts) {
    return parts.size() == 4 && (parts[1] == "skills" || parts[1] == "skill") && parts[3] == "SKILL.md";
}

bool is_command_file(const std::vector<std::string_view>& parts) {
    // A name of just ".md" is not a command.
    return parts.size() == 3 && (parts[1] == "commands" || parts[1] == "command") && ends_with(parts[2], ".md") &&
           parts[2].size() > 3;
}

// Single quotes are stripped with no escapes. Inside double quotes, \t, \n and \r are translated
// and any other escaped character stands for itself, so \" gives ". A backslash just before the
// closing quote is kept as it is, so "a\" gives a\.
std::string unquote(std::string_view raw) {
    auto value = trim(raw);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return value.substr(1, value.size() - 2);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 2 < value.size()) {
            char n = value[++i];
            out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
            continue;
        }
        out += c;
    }
    return out;
}

std::optional<std::string> read_utf8(const fs::path& file, std::size_t limit, std::string& why) {
    // The size is checked before reading, so an oversized file is never loaded. Each failure sets
    // why and returns none.
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) {
        why = "it cannot be read: " + ec.message();
        return std::nullopt;
    }
    if (size > limit) {
        why = fmt::format("it is larger than {} bytes", limit);
        return std::nullopt;
    }
    auto text = read_file(file);
    if (!text) {
        why = "it cannot be read: " + text.error();
        return std::nullopt;
    }
    if (!is_valid_utf8(*text)) {
        why = "it is not UTF-8 text";
        return std::nullopt;
    }
    return std::move(*text);
}

}  // namespace

Json sensitive_json(const SensitiveItem& item) {
    Json out = Json::object();
    out["id"] = item.id;
    out["label"] = item.label;
    out["detail"] = item.detail;
    return out;
}

std::vector<SensitiveItem> scan_sensitive(Json& config, std::string_view source, bool strip) {
    // Starts at the root with an empty path, so top-level keys appear bare and a nested MCP
    // variable reads like "mcp.x.env.TOKEN".
    std::vector<SensitiveItem> out;
    scan(config, "", source, strip, out);
    return out;
}

std::optional<std::string> non_portable_reason(std::string_view path) {
    auto parts = components(path);
    // The first matching check gives the reason, so ".opencode/node_modules/x/quillion.json"
    // reports node_modules. Of these reasons, read_portable_files shows only the secret-file one;
    // it skips the rest without a report.
    if (parts.size() < 2 || parts[0] != ".opencode") return "only files under .opencode/ are carried";
    for (auto part : parts)
        if (part == "node_modules") return "node_modules is never carried";
    if (parts.size() == 2 && parts[1] == "quillion.json") return "the workspace configuration travels as `quillion`";
    if (parts[1] == "quillion") return "the shared inbox, outbox and artifacts stay on their machine";
    if (is_skill_file(parts)) return "skills travel as `skills`";
    if (is_command_file(parts)) return "commands travel as `commands`";
    if (is_secret_file_name(path)) return "secret files are never carried";
    return std::nullopt;
}

WorkspaceFiles read_portable_files(const fs::path& workspace) {
    WorkspaceFiles out;
    auto root = workspace / ".opencode";
    std::error_code ec;
    // symlink_status means a linked .opencode is not walked, and a workspace without the folder
    // yields nothing.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
    std::vector<std::pair<std::string, fs::path>> found;
    auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
    // Any iteration or status error ends the walk and keeps what was found so far.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        auto status = entry.symlink_status(ec);
        if (ec) break;
        auto name = entry.path().filename().string();
        if (fs::is_directory(status)) {
            // Installed packages and the workspace's exchange folders are not part of its set-up.
            if (name == "node_modules" || name == ".git" || (it.depth() == 0 && name == "quillion"))
                it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status)) continue;  // links are not followed, nor carried
        auto relative = entry.path().lexically_relative(workspace).generic_string();
        found.emplace_back(relative, entry.path());
    }
    // Sorting by relative path makes the limits fall on the same files each time.
    std::sort(found.begin(), found.end());
    std::size_t total = 0;
    for (const auto& [relative, file] : found) {
        auto reason = non_portable_reason(relative);
        if (reason) {
            if (is_secret_file_name(relative))
                out.left_out.push_back({"file:" + relative, "Secret file", relative + ": " + *reason});
            continue;
        }
        std::string why;
        auto text = read_utf8(file, kTransferMaxFileBytes, why);
        if (!text) {
            out.left_out.push_back({"file:" + relative, "File left out", fmt::format("{}: {}", relative, why)});
            continue;
        }
        // An overflowing file is skipped without ending the loop, so a later, smaller file can
        // still fit. With 10 bytes left, a 50-byte file is left out and a 5-byte one after it is
        // carried.
        if (total + text->size() > kTransferMaxTotalBytes || out.files.size() >= kTransferMaxItems) {
            out.left_out.push_back({"file:" + relative, "File left out",
                                    fmt::format("{}: the export carries at most {} files and {} bytes", relative,
                                                kTransferMaxItems, kTransferMaxTotalBytes)});
            continue;
        }
        total += text->size();
        out.files.push_back({relative, std::move(*text)});
    }
    return out;
}

std::vector<ExportedSkill> read_workspace_skills(const fs::path& workspace) {
    std::map<std::string, ExportedSkill> found;
    // The plural folder is read first, so a name found there wins over the singular one. The map
    // yields the skills sorted by name.
    for (const char* folder : {"skills", "skill"}) {
        auto root = workspace / ".opencode" / folder;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
        for (const auto& entry : fs::directory_iterator(root, ec)) {
            auto name = entry.path().filename().string();
            if (!validate_skill_name(name) || found.count(name)) continue;
            auto file = entry.path() / "SKILL.md";
            std::error_code sec;
            // The skill folder and its SKILL.md are checked through symlink_status, so links are
            // not followed. Invalid or unreadable skills are skipped without a report.
            if (!fs::is_directory(entry.symlink_status(sec)) || !fs::is_regular_file(fs::symlink_status(file, sec)))
                continue;
            std::string why;
            auto text = read_utf8(file, kTransferMaxFileBytes, why);
            if (!text) continue;
            found[name] = {name, skill_description(*text), skill_trigger(*text), std::move(*text)};
        }
    }
    std::vector<ExportedSkill> out;
    out.reserve(found.size());
    for (auto& [name, skill] : found) out.push_back(std::move(skill));
    return out;
}

Json parse_command_file(std::string_view name, std::string_view text) {
    Json out = Json::object();
    out["name"] = std::string(name);
    out["description"] = nullptr;
    out["agent"] = nullptr;
    out["model"] = nullptr;
    out["subtask"] = false;
    std::string_view body = text;
    // A front-matter block opens with "---" and an LF or CRLF. Its closing "\n---" is searched
    // from the opening line's own newline, so "---\n---\nbody" has an empty header and the body
    // "body".
    auto header_start = starts_with(text, "---\r\n") ? 5 : starts_with(text, "---\n") ? 4 : 0;
    if (header_start) {
        auto close = text.find("\n---", header_start - 1);
        if (close != std::string_view::npos) {
            auto header = text.substr(header_start, close + 1 - header_start);
            // The rest of the closing line is skipped, and with no newline after it the template
            // is empty. Without a closing line, the whole text, header included, becomes the
            // template.
            auto after = text.find('\n', close + 4);
            body = after == std::string_view::npos ? std::string_view() : text.substr(after + 1);
            std::size_t start = 0;
            while (start < header.size()) {
                auto end = header.find('\n', start);
                auto line = header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
                start = end == std::string_view::npos ? header.size() : end + 1;
                auto colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                auto key = trim(line.substr(0, colon));
                auto value = unquote(line.substr(colon + 1));
                // subtask is true only for "true" in any case. description, agent and model take
                // non-blank values, other keys are ignored, and unset ones stay null.
                if (key == "subtask")
                    out["subtask"] = to_lower_ascii(value) == "true";
                else if ((key == "description" || key == "agent" || key == "model") && !is_blank(value))
                    out[key] = value;
            }
        }
    }
    out["template"] = trim(body);
    return out;
}

std::vector<Json> read_workspace_commands(const fs::path& workspace) {
    std::map<std::string, Json> found;
    // As with skills, "commands" wins over "command" for a shared name, and the output is sorted
    // by name with ".md" dropped.
    for (const char* folder : {"commands", "command"}) {
        auto root = workspace / ".opencode" / folder;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
        for (const auto& entry : fs::directory_iterator(root, ec)) {
            auto file = entry.path().filename().string();
            std::error_code sec;
            if (!ends_with(file, ".md") || file.size() <= 3 || !fs::is_regular_file(entry.symlink_status(sec)))
                continue;
            auto name = file.substr(0, file.size() - 3);
            if (found.count(name)) continue;
            std::string why;
            auto text = read_utf8(entry.path(), kTransferMaxFileBytes, why);
            if (!text) continue;
            found[name] = parse_command_file(name, *text);
        }
    }
    std::vector<Json> out;
    out.reserve(found.size());
    for (auto& [name, command] : found) out.push_back(std::move(command));
    return out;
}

std::optional<std::string> linked_component(const fs::path& workspace, std::string_view relative) {
    // Walks the path one component at a time and returns the first prefix that is a symlink, such
    // as ".opencode/skills" when that folder is a link. A missing or unreadable prefix gives none.
    std::string prefix;
    for (auto part : components(relative)) {
        prefix += (prefix.empty() ? "" : "/") + std::string(part);
        std::error_code ec;
        auto status = fs::symlink_status(workspace / prefix, ec);
        if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
        if (fs::is_symlink(status)) return prefix;
    }
    return std::nullopt;
}

bool holds_private_key(std::string_view text) {
    std::size_t at = 0;
    // True only when a "-----BEGIN " line also holds "PRIVATE KEY-----". The search then steps
    // past those 11 characters, so a certificate block before a key block is passed over.
    while ((at = text.find("-----BEGIN ", at)) != std::string_view::npos) {
        auto line_end = text.find('\n', at);
        auto line = text.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at);
        if (line.find("PRIVATE KEY-----") != std::string_view::npos) return true;
        at += 11;
    }
    return false;
}

void deep_merge(Json& target, const Json& patch) {
    // Objects merge key by key, recursively. Anything else, arrays included, replaces the target
    // whole, and a null patch value sets null rather than removing the key.
    if (!target.is_object() || !patch.is_object()) {
        target = patch;
        return;
    }
    for (const auto& [key, value] : patch.items()) {
        if (target.contains(key) && target[key].is_object() && value.is_object())
            deep_merge(target[key], value);
        else
            target[key] = value;
    }
}

}  // namespace lanterna::server_program
