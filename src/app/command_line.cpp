#include "app/command_line.h"

#include <string_view>

namespace lanterna {

const char* const kUsage =
    "usage: lanterna [lanterna://LINK ...]         the window (without a display: the same as serve)\n"
    "       lanterna serve [--port N]              the interface and the native bridge on 127.0.0.1\n"
    "       lanterna invoke <command> [<json-args>] run one native command, print its JSON answer\n"
    "       lanterna invoke -                      run JSON-lines requests from standard input\n"
    "       lanterna --help                        this text\n";

namespace {

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

LaunchChoice choose_launch(int argc, char** argv) {
    if (argc >= 2) {
        std::string_view first = argv[1];
        if (first == "invoke" || first == "serve") {
            // `invoke -` reads standard input; any later argument is the command's JSON, never an option of ours.
            if (argc >= 3 && is_help(argv[2])) return {LaunchMode::Help, {}};
            return {first == "invoke" ? LaunchMode::Invoke : LaunchMode::Serve, {}};
        }
    }
    // The benchmark's bare-window floor, not a user option.
    if (argc == 2 && std::string_view(argv[1]) == "--bench-floor") return {LaunchMode::Desktop, {}};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (is_help(arg)) return {LaunchMode::Help, {}};
        // Anything else starting with a dash is an option we do not have; links and words are the window's.
        if (arg.size() > 1 && arg.front() == '-') return {LaunchMode::BadUsage, "Unknown option: " + std::string(arg)};
    }
    return {LaunchMode::Desktop, {}};
}

}  // namespace lanterna
