#pragma once
// The shell's updater service: check the feed, download the archive to a staging folder with progress events,
// verify it, install it as a new version folder and switch to it. One per process; calls may come from any thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "updater/release.h"

namespace lanterna::updater {

// Events of a download: the started event carries {contentLength}, each progress event {chunkLength}.
inline constexpr const char* kProgressEvent = "lanterna://updater-progress";

struct Settings {
    std::string feed_url;
    std::string public_key_pem;
    std::string platform;
    std::string running_version;
    // ROOT of the per-user install (see install_tree.h); none when this copy cannot update itself.
    std::optional<std::filesystem::path> root;
};

// The build's feed (LANTERNA_UPDATE_FEED_URL in the environment moves it: the signature check still holds), key,
// platform, version and the install root of the running executable.
Settings default_settings();

using EventSink = std::function<void(const Json& payload)>;

class Service {
public:
    explicit Service(Settings settings);

    // null when the feed offers nothing newer than the running version; else {version, date, notes}.
    Result<Json> check(std::chrono::milliseconds timeout);
    // Downloads the release found by the last check into ROOT/.staging and verifies it.
    Status download(const EventSink& events);
    // Installs the verified download and answers the program to restart into.
    Result<std::filesystem::path> install();

private:
    Settings settings_;
    std::mutex mutex_;
    std::optional<Release> found_;
    std::optional<std::filesystem::path> verified_;
};

Service& shared_service();

// The program a restart should run: ROOT/current/lanterna for a per-user install, else `executable` itself.
std::filesystem::path restart_program(const std::filesystem::path& executable);

}  // namespace lanterna::updater
