// Template sessions: the workspace's `.opencode/quillion.json` may list `blueprint.sessions`; each becomes one
// engine session, once. The template-to-session mapping is kept in the same file under
// `blueprint.materialized.sessions`, so the interface sees which templates are ready and a second call reuses them.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "common/answers.h"
#include "common/engine.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/text.h"
#include "quillion-server/api.h"
#include "quillion-server/scheduler_blueprint.h"
#include "workspace/quillion_config.h"

namespace lanterna::server_program {
namespace {

namespace fs = std::filesystem;

// A template as read from one entry of `blueprint.sessions`: `messages` holds (role, text) pairs
// whose role is only ever "user" or "assistant", and `open_on_first_load` is true only when the
// entry's `openOnFirstLoad` is the JSON value true.
struct Template {
    std::string id;
    std::string title;
    std::vector<std::pair<std::string, std::string>> messages;  // role, text
    bool open_on_first_load = false;
};

// One recorded pairing of a template id with the engine session made for it, as stored in
// `blueprint.materialized.sessions.items`.
struct Mapped {
    std::string template_id;
    std::string session_id;
};

// The file's object; none when there is no file; an error when it is there and is not a JSON object.
Result<std::optional<Json>> read_config_object(const fs::path& path) {
    if (!path_exists(path)) return std::optional<Json>{};
    TRY(auto text, read_file(path));
    auto parsed = parse_json(text);
    // The parser's message and the path go into the error, so the 422 answer names the file and
    // what is wrong with it.
    if (!parsed) return make_error(fmt::format("{} does not parse: {}", path.string(), parsed.error()));
    if (!parsed->is_object()) return make_error(fmt::format("{} does not hold a JSON object", path.string()));
    return std::optional<Json>(std::move(parsed).value());
}

// An absent or null `blueprint` or `sessions` yields no templates. A present one of the wrong type
// is an error, so the caller refuses the call instead of later writing a mapping into a file it
// cannot read.
Result<std::vector<Template>> templates_of(const Json& config) {
    std::vector<Template> out;
    auto blueprint = config.find("blueprint");
    if (blueprint == config.end() || blueprint->is_null()) return out;
    if (!blueprint->is_object()) return make_error("`blueprint` must be an object");
    auto sessions = blueprint->find("sessions");
    if (sessions == blueprint->end() || sessions->is_null()) return out;
    if (!sessions->is_array()) return make_error("`blueprint.sessions` must be a list");
    std::size_t position = 0;
    for (const auto& entry : *sessions) {
        // The count goes up before any entry is skipped, so a generated id follows the entry's
        // place in the whole list. For example, a third entry without an id becomes
        // "template-session-3" even when the second entry was not an object.
        ++position;
        if (!entry.is_object()) continue;
        Template t;
        auto id = entry.find("id");
        // A missing, non-string or blank id falls back to the position id. Duplicate ids are not
        // merged here, so the mapping lookup later finds the same record for each of them.
        t.id = id != entry.end() && id->is_string() && !trim(id->get<std::string>()).empty()
                   ? trim(id->get<std::string>())
                   : fmt::format("template-session-{}", position);
        if (auto title = entry.find("title"); title != entry.end() && title->is_string())
            t.title = trim(title->get<std::string>());
        if (auto messages = entry.find("messages"); messages != entry.end() && messages->is_array()) {
            for (const auto& message : *messages) {
                // A message without a string `text` is dropped. Any role other than exactly
                // "user", a missing one included, becomes "assistant".
                if (!message.is_object() || !message.contains("text") || !message["text"].is_string()) continue;
                std::string role = message.value("role", Json("assistant")) == "user" ? "user" : "assistant";
                t.messages.emplace_back(role, message["text"].get<std::string>());
            }
        }
        // `prompt` is only a fallback: it becomes a single user message when no message survived
        // from `messages`, so an entry with both keeps its messages and ignores the prompt.
        if (auto prompt = entry.find("prompt");
            t.messages.empty() && prompt != entry.end() && prompt->is_string() && !is_blank(prompt->get<std::string>()))
            t.messages.emplace_back("user", prompt->get<std::string>());
        t.open_on_first_load = entry.value("openOnFirstLoad", Json(false)) == true;
        // An entry with neither a title nor a message gives nothing to create and is skipped.
        if (t.title.empty() && t.messages.empty()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

// Walks blueprint → materialized → sessions → items one key at a time and stops with an empty
// mapping as soon as a level is missing or not an object. It never fails, so a damaged mapping
// only leads to new sessions being made. Items without a string `sessionId` and `templateId` are
// dropped.
std::vector<Mapped> mapping_of(const Json& config) {
    std::vector<Mapped> out;
    const Json* node = &config;
    for (const char* key : {"blueprint", "materialized", "sessions", "items"}) {
        if (!node->is_object() || !node->contains(key)) return out;
        node = &(*node)[key];
    }
    if (!node->is_array()) return out;
    for (const auto& item : *node)
        if (item.is_object() && item.value("sessionId", Json()).is_string() &&
            item.value("templateId", Json()).is_string())
            out.push_back({item["templateId"].get<std::string>(), item["sessionId"].get<std::string>()});
    return out;
}

// Writes the mapping into the file as it is now, every other member kept.
Status store_mapping(const fs::path& path, const std::vector<Mapped>& mapping) {
    TRY(auto current, read_config_object(path));
    // A file that has vanished since it was read is rebuilt from an empty object.
    Json config = current ? std::move(*current) : Json::object();
    Json& blueprint = config["blueprint"];
    // `config["blueprint"]` inserts null when the member is absent, and null is not an object, so
    // a file without a blueprint is refused rather than given one.
    if (!blueprint.is_object()) return make_error("`blueprint` is no longer an object");
    Json& materialized = blueprint["materialized"];
    // A `materialized` or `sessions` member of another type is replaced by an empty object, and
    // whatever it held is lost.
    if (!materialized.is_object()) materialized = Json::object();
    Json& sessions = materialized["sessions"];
    if (!sessions.is_object()) sessions = Json::object();
    // Set on every store; materialize_template_sessions checks whether it is a number to decide if
    // a call that created nothing still has to write.
    sessions["hydratedAt"] = now_ms();
    Json items = Json::array();
    for (const auto& m : mapping) {
        Json item = Json::object();
        item["sessionId"] = m.session_id;
        item["templateId"] = m.template_id;
        items.push_back(std::move(item));
    }
    sessions["items"] = std::move(items);
    // Written atomically and with a trailing newline, so a reader never sees a half-written
    // config.
    return write_file_atomic(path, to_pretty_json(config) + "\n");
}

// Basic authentication is sent only when a password is configured; the username defaults to
// "opencode".
std::vector<HttpHeader> engine_auth(const ServerConfig& config) {
    if (!config.engine_password) return {};
    return {{"Authorization", basic_auth_value(config.engine_username.value_or("opencode"), *config.engine_password)}};
}

// Whether the engine still has the session: false only when it says it does not know it.
Result<bool> session_exists(const ServerConfig& config, const std::string& directory, const std::string& id) {
    // The id and the directory are both percent-encoded, so slashes or spaces in them stay inside
    // one path segment or query value.
    auto request = json_get(*config.engine_base_url + "/session/" + percent_encode(id) +
                            "?directory=" + percent_encode(directory));
    request.timeout = std::chrono::seconds(10);
    request.headers = engine_auth(config);
    auto response = http_send(request);
    if (!response) return make_error(response.error());
    return response->status != 404;
}

// The template's messages, in order, as messages the engine keeps without answering them; an assistant's text is
// carried as a synthetic part.
Status seed_messages(const ServerConfig& config, const std::string& directory, const std::string& session,
                     const Template& t) {
    // One request per message, in order, stopping at the first failure. Messages already sent stay
    // in the session; because the mapping is stored before seeding, a later call reuses this
    // partly seeded session and does not seed it again.
    for (const auto& [role, text] : t.messages) {
        Json part = Json::object();
        part["type"] = "text";
        part["text"] = text;
        // Assistant text is marked synthetic, while user text is sent as a plain part; `noReply`
        // keeps the engine from answering either.
        if (role == "assistant") part["synthetic"] = true;
        Json body = Json::object();
        body["parts"] = Json::array({part});
        body["noReply"] = true;
        auto request = json_post(*config.engine_base_url + "/session/" + percent_encode(session) +
                                     "/message?directory=" + percent_encode(directory),
                                 body);
        request.timeout = std::chrono::seconds(20);
        for (auto& header : engine_auth(config)) request.headers.push_back(std::move(header));
        auto response = http_send(request);
        if (!response) return make_error("Failed to add the template's messages: " + response.error());
        // Only the first 600 bytes of the engine's body go into the error.
        if (!response->success())
            return make_error(fmt::format("Failed to add the template's messages: the engine answered HTTP {}: {}",
                                          response->status, response->body.substr(0, 600)));
    }
    return ok_status();
}

// The {templateId, sessionId, title} object listed under `created` or `existing` in the answer.
Json entry(const Template& t, const std::string& session_id) {
    Json out = Json::object();
    out["templateId"] = t.id;
    out["sessionId"] = session_id;
    out["title"] = t.title;
    return out;
}

}  // namespace

net::Response materialize_template_sessions(WorkspaceCall& call) {
    const ServerConfig& config = call.state.config;
    if (!config.engine_base_url)
        return sidecar::error_answer(503, "engine_unavailable", "no engine is connected to this server");
    // One materialisation at a time, so two quick calls never make a template's session twice.
    static std::mutex materializing;
    // The mutex is process-wide, so calls on different workspaces also wait for one another. It
    // stays held across the engine requests, each of which may take up to 10 or 20 seconds.
    std::lock_guard lock(materializing);

    fs::path path = quillion_config_path(call.workspace.directory);
    auto current = read_config_object(path);
    // The file is not written when it cannot be read or parsed.
    if (!current) return sidecar::error_answer(422, "invalid_config", current.error() + "; it is left as it is");
    // A missing file is treated as an empty object, which has no templates, so the answer lists
    // nothing.
    Json config_object = current->value_or(Json::object());
    auto templates = templates_of(config_object);
    if (!templates)
        return sidecar::error_answer(422, "invalid_config",
                                     fmt::format("{}: {}; it is left as it is", path.string(), templates.error()));
    std::vector<Mapped> mapping = mapping_of(config_object);

    Json created = Json::array(), existing = Json::array();
    std::optional<std::string> open_session, first_session;
    sidecar::EngineClient engine({*config.engine_base_url, config.engine_username, config.engine_password});
    const std::string& directory = call.workspace.directory;
    for (const auto& t : *templates) {
        std::optional<std::string> session;
        auto known =
            std::find_if(mapping.begin(), mapping.end(), [&](const Mapped& m) { return m.template_id == t.id; });
        if (known != mapping.end()) {
            // A network failure ends the whole call; templates handled earlier in the loop keep
            // their stored sessions.
            auto alive = session_exists(config, directory, known->session_id);
            if (!alive) return sidecar::error_answer(502, "engine_unreachable", alive.error());
            if (*alive) {
                session = known->session_id;
                existing.push_back(entry(t, *session));
            } else {
                // The engine no longer knows the session, so the stale record is dropped; the
                // creation below then adds a fresh record for this template.
                mapping.erase(known);
            }
        }
        if (!session) {
            // A blank title is sent as none, which leaves the session's title to the engine.
            auto made = engine.create_session(directory, t.title.empty() ? std::optional<std::string>() : t.title);
            if (!made) return sidecar::error_answer(502, "engine_unreachable", made.error());
            session = *made;
            mapping.push_back({t.id, *session});
            // Kept at once, so a failure further on never leads to a second session for this template.
            if (auto stored = store_mapping(path, mapping); !stored)
                return sidecar::error_answer(
                    500, "storage_error",
                    fmt::format("cannot record the template sessions in {}: {}", path.string(), stored.error()));
            if (auto seeded = seed_messages(config, directory, *session, t); !seeded)
                return sidecar::error_answer(502, "engine_unreachable", seeded.error());
            created.push_back(entry(t, *session));
        }
        // `openSessionId` is the first template flagged `openOnFirstLoad`, or else the first
        // template's session. For templates A, B (flagged) and C (flagged), it is B's session.
        if (!first_session) first_session = session;
        if (t.open_on_first_load && !open_session) open_session = session;
    }
    // Every template was there already: the file is written only when it does not yet say it was prepared.
    const Json* hydrated = &config_object;
    for (const char* key : {"blueprint", "materialized", "sessions", "hydratedAt"})
        if (hydrated) hydrated = hydrated->is_object() && hydrated->contains(key) ? &(*hydrated)[key] : nullptr;
    // Nothing was created, so nothing was stored in the loop; the file is written only when there
    // are templates and `hydratedAt` was not yet a number in the file as first read.
    if (!templates->empty() && created.empty() && (!hydrated || !hydrated->is_number()))
        if (auto stored = store_mapping(path, mapping); !stored)
            return sidecar::error_answer(
                500, "storage_error",
                fmt::format("cannot record the template sessions in {}: {}", path.string(), stored.error()));
    Json out = Json::object();
    out["created"] = std::move(created);
    out["existing"] = std::move(existing);
    out["openSessionId"] = json_opt(open_session ? open_session : first_session);
    return sidecar::json_answer(200, out);
}

}  // namespace lanterna::server_program
