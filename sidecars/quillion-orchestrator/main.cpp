/*
 * Program entry: it blocks stop signals first, answers help and version, then dispatches on the
 * first argument to the daemon, start or job handler. Each handler gets only the arguments after
 * its command words.
 */
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/stop_signal.h"
#include "quillion-orchestrator/commands.h"

using namespace lanterna;
using namespace lanterna::orchestrator_program;

int main(int argc, char** argv) {
    sidecar::block_stop_signals();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto rest = [&](std::size_t from) { return std::vector<std::string>(args.begin() + from, args.end()); };
    if (args.empty()) return sidecar::usage_error(kProgram, "missing command", usage());
    const std::string& command = args[0];
    if (auto answered = sidecar::answer_help_or_version(command, {kProgram, usage(), true, false})) return *answered;
    // "daemon" needs "run" as its second word; "daemon" alone falls through to the unknown-command
    // error.
    if (command == "daemon" && args.size() > 1 && args[1] == "run") return run_daemon(rest(2));
    if (command == "start") return run_start(rest(1));
    if (command == "job") return run_job(rest(1));
    return sidecar::usage_error(kProgram, "unknown command " + command, usage());
}
