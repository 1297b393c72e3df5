/*
 * Builds the pieces of an engine start: the workspace list, serve spawn options with an ordered
 * environment, a message for an early exit, and secret redaction for status text. Environment
 * entries are pushed in sequence, so an entry pushed later follows the earlier ones, and extra_env
 * always comes last.
 */
#include "engine/engine_launch.h"

#include <fmt/format.h>

#include "core/text.h"

namespace lanterna {

std::vector<std::string> engine_workspace_list(const std::string& project_dir,
                                               const std::optional<std::vector<std::string>>& workspace_paths) {
    // The project directory always comes first and is kept untrimmed, even when blank.
    std::vector<std::string> out{project_dir};
    if (!workspace_paths) return out;
    std::string project_trimmed = trim(project_dir);
    for (const auto& entry : *workspace_paths) {
        std::string trimmed = trim(entry);
        // Comparison uses trimmed forms, but a kept entry stays as given. For example, project
        // "/w" with entries ["  /w ", "", "/x"] gives ["/w", "/x"]. Duplicates among the other
        // entries are kept.
        if (trimmed.empty() || trimmed == project_trimmed) continue;
        out.push_back(entry);
    }
    return out;
}

SpawnOptions engine_serve_options(const EngineServe& serve) {
    SpawnOptions o;
    o.program = serve.program;
    o.args = {"serve", "--hostname", serve.host, "--port", std::to_string(serve.port), "--cors", "*"};
    o.cwd = fs::path(serve.workdir);
    for (const auto& [name, value] : serve.user_env) o.env.push_back({name, value});
    o.env.push_back({"OPENCODE_CLIENT", "quillion"});
    o.env.push_back({"QUILLION", "1"});
    o.env.push_back({"OPENCODE_ENABLE_QUESTION_TOOL", "1"});
    for (const auto& [name, value] : child_env_adjustments()) o.env.push_back({name, value});
    if (serve.path) o.env.push_back({"PATH", *serve.path});
    if (serve.username && !is_blank(*serve.username)) o.env.push_back({"OPENCODE_SERVER_USERNAME", *serve.username});
    if (serve.password && !is_blank(*serve.password)) o.env.push_back({"OPENCODE_SERVER_PASSWORD", *serve.password});
    for (const auto& change : serve.extra_env) o.env.push_back(change);
    return o;
}

Result<std::vector<EnvAssignment>> engine_user_env(bool dev) {
    // Development mode supplies its own variables instead of the user's engine file locations.
    if (dev) return dev_mode_engine_env();
    return engine_user_file_env();
}

std::string early_exit_message(std::optional<int> exit_code, const std::string& stdout_text,
                               const std::string& stderr_text) {
    std::vector<std::string> parts;
    // Each stream keeps only its last 8000 characters after trimming, and an empty stream is left
    // out.
    std::string out = keep_last_chars(trim(to_valid_utf8(stdout_text)), 8000);
    std::string err = keep_last_chars(trim(to_valid_utf8(stderr_text)), 8000);
    if (!out.empty()) parts.push_back("stdout:\n" + out);
    if (!err.empty()) parts.push_back("stderr:\n" + err);
    std::string detail;
    for (const auto& p : parts) detail += fmt::format("\n\n{}", p);
    // For example, exit code 1 with only stderr "boom" gives "OpenCode exited immediately with
    // status 1.\n\nstderr:\nboom"; a missing exit code shows -1.
    return fmt::format("OpenCode exited immediately with status {}.{}", exit_code.value_or(-1), detail);
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        // An empty secret is skipped, since it would match at every position.
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
            text.replace(at, secret.size(), "[redacted]");
    }
    return text;
}

}  // namespace lanterna
