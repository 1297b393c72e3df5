/*
 * Entry point of the sidecar. It blocks stop signals, answers help and version itself, and passes
 * the arguments after the first one to the serve, status or config runner. A missing or unknown
 * command prints the usage and fails.
 */
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/stop_signal.h"
#include "zudivodu-rozaza/commands.h"

using namespace lanterna;
using namespace lanterna::router_program;

int main(int argc, char** argv) {
    sidecar::block_stop_signals();
    std::vector<std::string> args(argv + 1, argv + argc);
    // rest(1) copies every argument after the command for the chosen runner.
    auto rest = [&](std::size_t from) { return std::vector<std::string>(args.begin() + from, args.end()); };
    if (args.empty()) return sidecar::usage_error(kProgram, "missing command", usage());
    const std::string& command = args[0];
    if (auto answered = sidecar::answer_help_or_version(command, {kProgram, usage(), true, false})) return *answered;
    if (command == "serve") return run_serve(rest(1));
    if (command == "status") return run_status(rest(1));
    if (command == "config") return run_config(rest(1));
    return sidecar::usage_error(kProgram, "unknown command " + command, usage());
}
