#include <cstdio>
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
    if (command == "--version" || command == "version") {
        std::printf("%s\n", LANTERNA_VERSION);
        return 0;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (command == "daemon" && args.size() > 1 && args[1] == "run") return run_daemon(rest(2));
    if (command == "start") return run_start(rest(1));
    if (command == "job") return run_job(rest(1));
    return sidecar::usage_error(kProgram, "unknown command " + command, usage());
}
