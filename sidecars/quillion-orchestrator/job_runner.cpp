/*
 * Dispatches the `job` subcommands and turns each result into output and an exit status. `run`
 * builds JobRunOptions from its flags and calls run_job_once. `install` and `uninstall` pass the
 * trimmed job file or slug to the timer functions, with the real systemctl control. On success
 * each prints one compact JSON line on stdout. Flag mistakes go through sidecar::usage_error, and
 * other failures are written to stderr.
 */
#include <fmt/format.h>

#include <cstdio>

#include "common/cli.h"
#include "core/files.h"
#include "core/text.h"
#include "quillion-orchestrator/commands.h"
#include "quillion-orchestrator/job_run.h"
#include "quillion-orchestrator/job_timer.h"

namespace lanterna::orchestrator_program {
namespace {

// This is the failure exit for install and uninstall: status 1, not one of the kJobExit* codes
// that `job run` uses.
int print_error(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
    return 1;
}

int job_run(const std::vector<std::string>& args) {
    sidecar::FlagSpec spec;
    spec.options = {"--job-file", "--source", "--opencode-bin"};
    auto flags = sidecar::parse_flags(args, spec);
    if (!flags) return sidecar::usage_error(kProgram, "job run: " + flags.error(), usage());
    auto file = flags->require("--job-file");
    if (!file) return sidecar::usage_error(kProgram, "job run: " + file.error(), usage());
    JobRunOptions options;
    options.job_file = trim(*file);
    // The source defaults to "manual" and is trimmed before the check, so " schedule " is accepted
    // as "schedule".
    options.source = trim(flags->get("--source").value_or("manual"));
    if (options.source != "manual" && options.source != "schedule")
        return sidecar::usage_error(kProgram, "job run: --source must be manual or schedule", usage());
    options.opencode_bin = flags->get("--opencode-bin");
    auto outcome = run_job_once(options);
    // Only a file that is not a job reaches this branch, because run_job_once returns every other
    // failure as an outcome; nothing goes to stdout and the status is 2.
    if (!outcome) {
        std::fprintf(stderr, "%s: %s\n", kProgram, outcome.error().c_str());
        return kJobExitBadJob;
    }
    // The record is printed even for failed, timeout and error outcomes, and the outcome's own
    // code (0, 1, 3 or 124) becomes the process status.
    std::printf("%s\n", to_compact_json(outcome->record).c_str());
    if (outcome->error) std::fprintf(stderr, "%s: %s\n", kProgram, outcome->error->c_str());
    return outcome->exit_code;
}

int job_install(const std::vector<std::string>& args) {
    sidecar::FlagSpec spec;
    spec.options = {"--job-file"};
    auto flags = sidecar::parse_flags(args, spec);
    if (!flags) return sidecar::usage_error(kProgram, "job install: " + flags.error(), usage());
    auto file = flags->require("--job-file");
    if (!file) return sidecar::usage_error(kProgram, "job install: " + file.error(), usage());
    auto answer = install_job_timer(trim(*file), system_timer_control());
    if (!answer) return print_error(answer.error());
    std::printf("%s\n", to_compact_json(*answer).c_str());
    return 0;
}

int job_uninstall(const std::vector<std::string>& args) {
    sidecar::FlagSpec spec;
    spec.options = {"--job-file", "--slug", "--scope-id"};
    auto flags = sidecar::parse_flags(args, spec);
    if (!flags) return sidecar::usage_error(kProgram, "job uninstall: " + flags.error(), usage());
    auto file = flags->get("--job-file");
    auto slug = flags->get("--slug");
    // Exactly one of the two is needed: giving both, or neither, makes the has_value() results
    // equal and is refused. --scope-id is read only on the --slug path.
    if (file.has_value() == slug.has_value())
        return sidecar::usage_error(kProgram, "job uninstall: give either --job-file or --slug", usage());
    auto answer = file ? uninstall_job_timer_for_file(trim(*file), system_timer_control())
                       : uninstall_job_timer(trim(*slug), flags->get("--scope-id"), system_timer_control());
    if (!answer) return print_error(answer.error());
    std::printf("%s\n", to_compact_json(*answer).c_str());
    return 0;
}

}  // namespace

int run_job(const std::vector<std::string>& args) {
    if (args.empty()) return sidecar::usage_error(kProgram, "job: missing run, install or uninstall", usage());
    // args[0] is the verb, so the handlers see only the flags after it.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "run") return job_run(rest);
    if (args[0] == "install") return job_install(rest);
    if (args[0] == "uninstall") return job_uninstall(rest);
    return sidecar::usage_error(kProgram, "job: unknown command " + args[0], usage());
}

}  // namespace lanterna::orchestrator_program
