#pragma once
// The shell services the page reaches besides commands: dialogs, opener, window, process, deep links.
// Each face of the app (window, headless server) supplies a host; the services read their arguments here.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

enum class DialogKind { Folder, File, Save };

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct DialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

using ServiceDone = std::function<void(Result<Json>)>;

class ShellHost {
public:
    virtual ~ShellHost() = default;
    // Answers the chosen path, or null when the user cancelled. By value: the window keeps `done` until the dialog
    // ends. NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual void choose_path(DialogKind, const DialogOptions&, ServiceDone done) { done(Json(nullptr)); }
    virtual Result<Json> set_zoom(double) { return Json(nullptr); }
    virtual Result<Json> set_decorations(bool) { return Json(nullptr); }
    virtual Result<Json> start_drag() { return Json(nullptr); }
    virtual Result<Json> show_window() { return Json(nullptr); }
    virtual Result<Json> relaunch() { return Json(nullptr); }
    virtual Result<Json> exit_process(int code) = 0;
    virtual Json current_deep_links() { return Json(nullptr); }
};

// Runs one service by name; unknown names fail with "Unknown shell service: NAME".
void run_shell_service(const std::string& service, const Json& args, ShellHost& host, const ServiceDone& done);

// Opener pieces, shared by both faces.
Result<Json> open_url(const std::string& url);
Result<Json> open_path(const std::string& path);
Result<Json> reveal_path(const std::string& path);

// The account service this process signs in with when LANTERNA_ACCOUNT_ORIGIN moves it from the built one
// (tests, a service on another port), trimmed and without trailing slashes; null when not moved. Passed on as
// given: the page refuses what is not an http(s) origin, in its own words.
Json moved_account_origin();

// Only these schemes leave the app for the system's handler.
bool is_external_url(const std::string& url);

}  // namespace lanterna
