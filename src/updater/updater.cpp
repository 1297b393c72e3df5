/*
 * Runs the update flow for one process: check reads the feed and remembers a newer release in
 * found_, download fetches its archive into ROOT/.staging under a random part name, verifies it
 * and renames it to <version>.tar.zst recorded in verified_, and install verifies that file again
 * and hands it to install_version. Each call reads what the previous one stored, so they must come
 * in that order; a check finding a newer release clears verified_, and a successful install clears
 * both. mutex_ guards found_ and verified_, which each call copies under the lock before slow
 * network or disk work.
 */
#include "updater/updater.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "core/crypto.h"
#include "core/env.h"
#include "core/http_client.h"
#include "core/text.h"
#include "platform/app_dirs.h"
#include "updater/install_tree.h"
#include "updater/public_key.h"
#include "updater/verify.h"

namespace lanterna::updater {
namespace {

namespace fs = std::filesystem;

// Progress events are batched: one per quarter mebibyte or tenth of a second keeps the page informed without
// flooding the bridge with thousands of tiny messages.
constexpr std::uint64_t kProgressBytes = 256 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Shared between download and the libcurl write callback through WRITEDATA: limit is the size the
// feed announced, received the bytes written, unreported the bytes not yet sent in a Progress
// event.
struct Transfer {
    std::FILE* file = nullptr;
    CURL* curl = nullptr;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    std::uint64_t unreported = 0;
    bool started = false;
    bool too_large = false;
    std::chrono::steady_clock::time_point last_report;
    const EventSink* events = nullptr;
};

// Unless final, an event waits until 256 KiB have built up or 100 ms have passed; nothing is sent
// when unreported is zero, even when final.
void report(Transfer& t, bool final) {
    if (t.unreported == 0 || (!final && t.unreported < kProgressBytes &&
                              std::chrono::steady_clock::now() - t.last_report < kProgressInterval))
        return;
    (*t.events)(Json{{"event", "Progress"}, {"data", {{"chunkLength", t.unreported}}}});
    t.unreported = 0;
    t.last_report = std::chrono::steady_clock::now();
}

// Returning anything other than n makes libcurl abort the transfer; download then tells the cause
// from too_large or the result code.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Started goes out with the first chunk of body data, with a null contentLength when libcurl
    // reports -1 for an unknown length.
    if (!t.started) {
        t.started = true;
        curl_off_t length = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        (*t.events)(Json{{"event", "Started"},
                         {"data", {{"contentLength", length >= 0 ? Json(std::uint64_t(length)) : Json(nullptr)}}}});
        t.last_report = std::chrono::steady_clock::now();
    }
    // The feed's size is an upper bound: with limit 1000 and 900 received, a 200-byte chunk stops
    // the transfer before it is written.
    if (t.received + n > t.limit) {
        t.too_large = true;
        return 0;
    }
    if (std::fwrite(data, 1, n, t.file) != n) return 0;
    t.received += n;
    t.unreported += n;
    report(t, false);
    return n;
}

}  // namespace

Settings default_settings() {
    Settings s;
    s.feed_url = kUpdateFeedUrl;
    // A set, non-blank variable replaces the built-in feed, trimmed.
    if (auto moved = env_var("LANTERNA_UPDATE_FEED_URL"); moved && !is_blank(*moved)) s.feed_url = trim(*moved);
    s.public_key_pem = builtin_public_key();
    s.platform = platform_key();
    s.running_version = kUpdateRunningVersion;
    // root stays empty when the executable path is unknown or not in a per-user install, and
    // download and install then refuse.
    if (auto exe = platform::executable_path()) s.root = install_root_of(*exe);
    return s;
}

Service::Service(Settings settings) : settings_(std::move(settings)) {}

Result<Json> Service::check(std::chrono::milliseconds timeout) {
    if (settings_.feed_url.empty()) return make_error("This build of Lanterna has no update feed");
    auto request = json_get(settings_.feed_url);
    request.timeout = timeout;
    request.connect_timeout = timeout;
    auto response = http_send_ok(request);
    if (!response.ok()) return make_error("Failed to check for updates: " + response.error());
    auto feed = response_json(*response);
    if (!feed.ok()) return make_error("Failed to check for updates: the feed is not JSON: " + feed.error());
    auto release = parse_feed(*feed, settings_.platform);
    if (!release.ok()) return make_error("Failed to check for updates: " + release.error());
    auto offered = parse_version(release->version);
    auto running = parse_version(settings_.running_version);
    // The lock is taken only after the network work, so a slow feed does not hold mutex_.
    std::lock_guard lock(mutex_);
    // Only a newer version is an update: the same or an older one in the feed is never installed.
    if (!offered || !running || std::is_lteq(compare_versions(*offered, *running))) {
        // An offered or running version that fails to parse also answers null and forgets any
        // earlier find.
        found_.reset();
        return Json(nullptr);
    }
    found_ = *release;
    // A newly found release invalidates an archive verified for an earlier one.
    verified_.reset();
    return Json{{"version", release->version},
                {"date", release->date ? Json(*release->date) : Json(nullptr)},
                {"notes", release->notes ? Json(*release->notes) : Json(nullptr)}};
}

Status Service::download(const EventSink& events) {
    std::optional<Release> release;
    {
        std::lock_guard lock(mutex_);
        release = found_;
    }
    if (!release) return make_error("No update to download: check for updates first");
    if (!settings_.root) return make_error("This copy of Lanterna cannot install updates");
    fs::path staging = *settings_.root / ".staging";
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return make_error("Failed to create " + staging.string() + ": " + ec.message());
    // The random suffix keeps leftover or concurrent partial downloads of one version apart.
    fs::path part = staging / (release->version + ".download-" + random_hex(8));
    fs::path archive = staging / (release->version + ".tar.zst");

    // The x in the mode makes fopen fail rather than reuse an existing file.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(part.c_str(), "wbx"), &std::fclose);
    if (!file) return make_error("Failed to create " + part.string());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return make_error("Failed to download the update: no HTTP client");
    Transfer t;
    t.file = file.get();
    t.curl = curl.get();
    t.limit = release->size;
    t.events = &events;
    curl_easy_setopt(curl.get(), CURLOPT_URL, release->url.c_str());
    // At most five redirects, and only to http or https, the schemes parse_feed allows for the
    // url.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An HTTP error status ends the transfer with an error code instead of saving the error page
    // as the archive.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts, as download may run on any thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    // A stalled transfer ends after 30 s below 1 KB/s instead of hanging the download for good.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(curl.get());
    // Sends any bytes left below the batching threshold, whether or not the transfer succeeded.
    report(t, true);
    // Flushed and synced before closing so the archive verified and renamed below is on disk.
    bool flushed = std::fflush(file.get()) == 0 && ::fsync(fileno(file.get())) == 0;
    file.reset();
    // From here on every failure removes the part file.
    auto fail = [&](std::string message) -> Status {
        fs::remove(part, ec);
        return make_error(std::move(message));
    };
    // Tested before rc, because aborting from on_data also makes the transfer fail and this
    // message names the cause.
    if (t.too_large)
        return fail("The update download is larger than the " + std::to_string(release->size) +
                    " bytes the feed announced");
    if (rc != CURLE_OK) return fail(std::string("Failed to download the update: ") + curl_easy_strerror(rc));
    if (!flushed) return fail("Failed to write the update to " + part.string());
    // Only a part file passing size, digest and signature checks gets the final name.
    if (auto st = verify_archive(part, *release, settings_.public_key_pem); !st.ok()) return fail(st.error());
    // A staged archive of the same version from an earlier download is replaced.
    fs::rename(part, archive, ec);
    if (ec) return fail("Failed to keep the update: " + ec.message());
    events(Json{{"event", "Finished"}, {"data", Json::object()}});
    std::lock_guard lock(mutex_);
    verified_ = archive;
    return ok_status();
}

Result<fs::path> Service::install() {
    std::optional<Release> release;
    std::optional<fs::path> archive;
    {
        std::lock_guard lock(mutex_);
        release = found_;
        archive = verified_;
    }
    // Refuses unless a check found a release, a download verified it and this copy has an install
    // root.
    if (!release || !archive || !settings_.root) return make_error("No downloaded update to install");
    // Checked again: the staged file must be the one that was verified, whatever happened to it since.
    TRY_STATUS(verify_archive(*archive, *release, settings_.public_key_pem));
    TRY(fs::path folder, install_version({*settings_.root, *archive, release->version}));
    std::lock_guard lock(mutex_);
    // Cleared only after a successful install, so a failed install can be retried without
    // downloading again.
    found_.reset();
    verified_.reset();
    return folder / "lanterna";
}

Service& shared_service() {
    // Built on first use from default_settings; every caller shares its found_ and verified_
    // state.
    static Service service(default_settings());
    return service;
}

fs::path restart_program(const fs::path& executable) {
    auto root = install_root_of(executable);
    if (!root) return executable;
    fs::path program = *root / "current" / "lanterna";
    std::error_code ec;
    // Falls back to executable when it is outside a per-user install or ROOT/current/lanterna does
    // not exist.
    return fs::exists(program, ec) ? program : executable;
}

}  // namespace lanterna::updater
