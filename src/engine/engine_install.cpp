/*
 * Installs the pinned engine by running npm into a fresh, randomly named staging folder beside the
 * install directory. npm's output streams to an optional progress callback, and the downloaded
 * binary is then written into place atomically with mode 755. The staging folder is removed on
 * every path once it exists. Outcomes come back as an ExecResult JSON, and only a spawn failure
 * other than a missing npm becomes an error.
 */
#include "engine/engine_install.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "engine/engine_constants.h"
#include "paths/paths.h"
#include "platform/process.h"

namespace lanterna {

namespace {

#if defined(__APPLE__)
// The os and arch parts of the package name are chosen at compile time; any architecture other
// than aarch64 is taken as x64.
constexpr const char* kOs = "darwin";
#elif defined(_WIN32)
constexpr const char* kOs = "windows";
#else
constexpr const char* kOs = "linux";
#endif

#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "x64";
#endif

constexpr std::chrono::minutes kInstallTimeout{10};

// For example "opencode-linux-x64@" followed by the pinned version.
std::string package_spec() { return engine_platform_package() + "@" + pinned_engine_version(); }

}  // namespace

Json exec_result(bool ok, int status, const std::string& stdout_text, const std::string& stderr_text) {
    Json out = Json::object();
    out["ok"] = ok;
    out["status"] = status;
    out["stdout"] = to_valid_utf8(stdout_text);
    out["stderr"] = to_valid_utf8(stderr_text);
    return out;
}

std::string engine_platform_package() { return fmt::format("opencode-{}-{}", kOs, kArch); }

fs::path engine_install_dir() {
    // Without a home directory the result is relative, so it resolves against the working
    // directory.
    fs::path base = home_dir().value_or(fs::path("."));
    return base / ".opencode" / "bin";
}

std::string install_command() {
    std::string pkg = engine_platform_package();
    return fmt::format(
        "npm install --ignore-scripts --no-save --no-package-lock --prefix ~/.opencode/npm {} && "
        "install -D -m 755 ~/.opencode/npm/node_modules/{}/bin/opencode ~/.opencode/bin/opencode",
        package_spec(), pkg);
}

Result<Json> engine_install(const InstallProgress& progress) {
    auto tell = [&progress](const std::string& kind, const std::string& text) {
        if (progress) progress(kind, text);
    };
    fs::path install_dir = engine_install_dir();
    // Sits next to the bin folder, with a random suffix so each install gets its own folder.
    fs::path staging = install_dir.parent_path() / (".npm-install-" + random_hex(8));

    SpawnOptions npm;
    npm.program = "npm";
    // npm checks every tarball against the registry's integrity digest; --ignore-scripts keeps any package
    // script from running on this machine.
    // --loglevel=http: each registry fetch is a line of output, which is what a person watching sees move.
    npm.args = {"install",   "--ignore-scripts", "--no-save", "--no-package-lock", "--no-audit",
                "--no-fund", "--loglevel=http",  "--prefix",  staging.string(),    package_spec()};
    for (auto& [name, value] : child_env_adjustments()) npm.env.push_back({name, value});
    // PATH is set only when enriched_path gives a value for the sidecar folders; otherwise npm
    // inherits whatever the adjustments leave.
    if (auto path = enriched_path(sidecar_dirs())) npm.env.push_back({"PATH", *path});

    if (auto made = create_dirs(staging); !made.ok())
        return exec_result(false, 1, "", fmt::format("Failed to create {}: {}", staging.string(), made.error()));
    // Errors from removal are ignored so that cleanup never changes the reported result.
    auto cleanup = [&] {
        std::error_code ec;
        fs::remove_all(staging, ec);
    };

    tell("download", package_spec());
    auto ran = run_process(npm, kInstallTimeout, [&tell](ProcessEventKind kind, const std::string& chunk) {
        tell(kind == ProcessEventKind::Stdout ? "stdout" : "stderr", chunk);
    });
    if (!ran.ok()) {
        cleanup();
        // A missing npm becomes a failed ExecResult with guidance rather than an error.
        if (starts_with(ran.error(), "No such file or directory"))
            return exec_result(false, 1, "",
                               fmt::format("npm was not found. OpenCode {} is installed from the npm registry "
                                           "with npm; install Node.js (which includes npm) and try again.",
                                           pinned_engine_version()));
        return make_error(fmt::format("Failed to run installer: {}", ran.error()));
    }
    RunOutput out = std::move(ran).value();
    // The note is appended so that the reported stderr explains why npm stopped.
    if (out.timed_out) out.stderr_bytes += "\nnpm did not finish in time and was stopped.\n";
    if (!out.success()) {
        cleanup();
        // A run with no exit code reports status -1.
        return exec_result(false, out.exit_code.value_or(-1), out.stdout_bytes, out.stderr_bytes);
    }

    fs::path downloaded = staging / "node_modules" / engine_platform_package() / "bin" / "opencode";
    fs::path target = install_dir / "opencode";
    tell("place", target.string());
    auto bytes = read_file(downloaded);
    // A read failure is carried in the same Status, so both failures reach a single report.
    Status placed = bytes.ok() ? write_file_atomic(target, *bytes, fs::perms(0755)) : Status(make_error(bytes.error()));
    // Staging is removed before the result is checked, so it never outlives the install.
    cleanup();
    if (!placed.ok())
        return exec_result(
            false, 1, out.stdout_bytes,
            out.stderr_bytes + fmt::format("Failed to install {}: {}\n", target.string(), placed.error()));
    // The reported stdout is npm's output followed by the installed line.
    out.stdout_bytes += fmt::format("Installed OpenCode {} at {}\n", pinned_engine_version(), target.string());
    return exec_result(true, 0, out.stdout_bytes, out.stderr_bytes);
}

}  // namespace lanterna
