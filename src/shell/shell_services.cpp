/*
 * Carries out the native services the page can ask for by name. run_shell_service reads and checks
 * the arguments, then hands each request to the ShellHost, to the URL and path helpers here, or to
 * the shared updater service, reporting the outcome through done. Dialog requests pass done on to
 * host.choose_path. The updater's check and download call done from a detached thread, while the
 * other handled services call it before returning. Test services are answered only when
 * LANTERNA_TEST_HOOKS is exactly 1.
 */
#include "shell/shell_services.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/env.h"
#include "core/events.h"
#include "core/text.h"
#include "platform/spawn_detached.h"
#include "updater/updater.h"

namespace lanterna {
namespace {

// Missing keys and non-string values both yield nullopt, so callers treat a wrongly typed field as
// absent.
std::optional<std::string> opt_text(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Malformed parts are dropped rather than rejected: non-object filters and non-string extensions
// are skipped, and a filter without a name gets an empty one.
DialogOptions dialog_options(const Json& args) {
    DialogOptions options;
    options.title = opt_text(args, "title");
    options.default_path = opt_text(args, "defaultPath");
    auto filters = args.find("filters");
    if (filters != args.end() && filters->is_array()) {
        for (const auto& f : *filters) {
            if (!f.is_object()) continue;
            FileFilter filter;
            filter.name = f.value("name", std::string());
            auto ext = f.find("extensions");
            if (ext != f.end() && ext->is_array())
                for (const auto& e : *ext)
                    if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
            options.filters.push_back(std::move(filter));
        }
    }
    return options;
}

}  // namespace

bool is_external_url(const std::string& url) {
    // Matching is a prefix test on the trimmed, lowercased text, so "  MAILTO:x" counts as
    // external.
    auto lower = to_lower_ascii(trim(url));
    for (const char* scheme : {"http://", "https://", "mailto:", "tel:"})
        if (lower.rfind(scheme, 0) == 0) return true;
    return false;
}

Result<Json> open_url(const std::string& url) {
    std::string target = trim(url);
    if (target.empty()) return make_error("URL is required.");
    // Anything else (file:, custom handlers) could start programs on the page's say-so.
    if (!is_external_url(target)) return make_error("Failed to open URL: only http, https, mailto and tel links open");
    auto status = spawn_detached({"xdg-open", target});
    if (!status.ok()) return make_error("Failed to open URL: " + status.error());
    return Json(nullptr);
}

Result<Json> open_path(const std::string& path) {
    std::string target = trim(path);
    if (target.empty()) return make_error("Path is required.");
    std::error_code ec;
    // With an error code, exists returns false on a filesystem error instead of throwing, so an
    // unreadable path is reported as not existing.
    if (!std::filesystem::exists(target, ec)) return make_error("Failed to open path: " + target + " does not exist");
    auto status = spawn_detached({"xdg-open", target});
    if (!status.ok()) return make_error("Failed to open path: " + status.error());
    return Json(nullptr);
}

Result<Json> reveal_path(const std::string& path) {
    std::string target = trim(path);
    if (target.empty()) return make_error("Path is required.");
    std::error_code ec;
    std::filesystem::path p(target);
    // File managers differ in how they select an item; showing its folder works everywhere.
    std::filesystem::path folder = std::filesystem::is_directory(p, ec) ? p : p.parent_path();
    if (!folder.empty() && std::filesystem::is_directory(folder, ec)) {
        if (spawn_detached({"xdg-open", folder.string()}).ok()) return Json(nullptr);
    }
    // Reached when no folder could be opened: open_path then checks that the path exists and opens
    // it directly.
    return open_path(target);
}

Json moved_account_origin() {
    auto configured = env_var("LANTERNA_ACCOUNT_ORIGIN");
    if (!configured || is_blank(*configured)) return nullptr;
    std::string origin = trim(*configured);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return to_valid_utf8(origin);
}

void run_shell_service(const std::string& service, const Json& raw_args, ShellHost& host, const ServiceDone& done) {
    // Non-object arguments are treated as an empty object, so the lookups below see missing keys
    // instead of failing on the type.
    const Json args = raw_args.is_object() ? raw_args : Json::object();
    if (service == "dialog.open_folder") return host.choose_path(DialogKind::Folder, dialog_options(args), done);
    if (service == "dialog.open_file") return host.choose_path(DialogKind::File, dialog_options(args), done);
    if (service == "dialog.save") return host.choose_path(DialogKind::Save, dialog_options(args), done);
    if (service == "opener.open_url") return done(open_url(opt_text(args, "url").value_or("")));
    if (service == "opener.open_path") return done(open_path(opt_text(args, "path").value_or("")));
    if (service == "opener.reveal") return done(reveal_path(opt_text(args, "path").value_or("")));
    if (service == "window.set_zoom") {
        auto factor = args.find("factor");
        if (factor == args.end() || !factor->is_number()) return done(make_error("factor must be a number"));
        double value = factor->get<double>();
        // Both bounds are exclusive, and the negated form also rejects NaN, since every comparison
        // with NaN is false.
        if (!(value > 0.1 && value < 10)) return done(make_error("factor must be between 0.1 and 10"));
        return done(host.set_zoom(value));
    }
    if (service == "window.set_decorations") {
        auto on = args.find("decorations");
        if (on == args.end() || !on->is_boolean()) return done(make_error("decorations must be a boolean"));
        return done(host.set_decorations(on->get<bool>()));
    }
    if (service == "window.start_drag") return done(host.start_drag());
    if (service == "window.show") return done(host.show_window());
    if (service == "process.relaunch") return done(host.relaunch());
    if (service == "process.exit") {
        auto code = args.find("code");
        // A missing or non-integer code exits with 0.
        return done(host.exit_process(code != args.end() && code->is_number_integer() ? code->get<int>() : 0));
    }
    if (service == "deeplink.get_current") return done(host.current_deep_links());
    // The updater's network work runs off the caller's thread; the answer arrives through `done` when it ends.
    if (service == "updater.check") {
        auto timeout = args.find("timeoutMs");
        // Defaults to 8000 ms when the field is absent or not an integer.
        long ms = timeout != args.end() && timeout->is_number_integer() ? timeout->get<long>() : 8000;
        if (ms <= 0 || ms > 600000) return done(make_error("timeoutMs must be between 1 and 600000"));
        // done is copied into the detached thread, so it must stay callable after this function
        // returns and may run on another thread.
        std::thread([ms, done] { done(updater::shared_service().check(std::chrono::milliseconds(ms))); }).detach();
        return;
    }
    if (service == "updater.download") {
        std::thread([done] {
            auto st = updater::shared_service().download(
                [](const Json& payload) { emit_event(updater::kProgressEvent, payload); });
            done(st.ok() ? Result<Json>(Json(nullptr)) : Result<Json>(make_error(st.error())));
        }).detach();
        return;
    }
    if (service == "updater.install") {
        // Runs on the caller's thread; on success the answer is the returned path as a string.
        auto program = updater::shared_service().install();
        return done(program.ok() ? Result<Json>(Json(program->string())) : Result<Json>(make_error(program.error())));
    }
    if (service == "config.account_origin") return done(moved_account_origin());
    // End-to-end tests and benchmarks need a native event on demand and a way to print what the page measured;
    // both only exist when the test hooks are switched on.
    bool hooks = env_var("LANTERNA_TEST_HOOKS").value_or("") == "1";
    if (service == "test.report" && hooks) {
        std::string line = "[shell] report " + to_compact_json(args) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return done(Json(nullptr));
    }
    if (service == "test.emit" && hooks) {
        auto name = opt_text(args, "name");
        if (!name || name->empty()) return done(make_error("name is required"));
        // A missing payload is emitted as null.
        emit_event(*name, args.contains("payload") ? args["payload"] : Json(nullptr));
        return done(Json(nullptr));
    }
    // Also reached for the test services when hooks are off, so to the page they look unknown.
    done(make_error("Unknown shell service: " + service));
}

}  // namespace lanterna
