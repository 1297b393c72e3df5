#pragma once
// Command lines of the helper programs: "--name value" options, "--name" switches and positional words. Anything
// else is a usage error, which the program prints with its usage on standard error before exiting with 2.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lanterna::net {
class HttpServer;
}

namespace lanterna::sidecar {

inline constexpr int kUsageExit = 2;

struct FlagSpec {
    std::set<std::string> options;   // take a value: "--port 80" or "--port=80"
    std::set<std::string> switches;  // take none: "--detach"
    std::size_t min_positional = 0;
    std::size_t max_positional = 0;
};

struct ParsedFlags {
    std::map<std::string, std::string> options;
    std::set<std::string> switches;
    std::vector<std::string> positional;

    std::optional<std::string> get(const std::string& name) const;
    bool has(const std::string& name) const { return switches.count(name) > 0; }
    // The value of a required option, or "missing --name".
    Result<std::string> require(const std::string& name) const;
    // A decimal port 1..65535 (0 when `allow_zero`), or "invalid --name: ...".
    Result<std::uint16_t> port(const std::string& name, bool allow_zero = false) const;
};

// The error names the offending word: "unknown option --x", "--port needs a value", "unexpected argument y".
Result<ParsedFlags> parse_flags(const std::vector<std::string>& args, const FlagSpec& spec);

// "{program}: {error}\n\n{usage}" on standard error; answers the usage exit status.
int usage_error(std::string_view program, std::string_view error, std::string_view usage);
// "{program}: {message}\n" on standard error; answers exit status 1.
int program_error(std::string_view program, std::string_view message);

// How a program answers a request for its usage or version.
struct ProgramInfo {
    std::string_view name;
    std::string usage;
    bool bare_words = true;             // "help" and "version" ask too, not only "--help", "-h" and "--version"
    bool version_names_program = true;  // "{name} {version}" rather than the version alone
};
// When `word` asks for the usage or the version, prints it on standard output and answers exit status 0.
std::optional<int> answer_help_or_version(std::string_view word, const ProgramInfo& info);

// Binds `server` to host:port (0: any free port) and answers the bound port. When another program already holds
// the port, the error is `when_taken(error)` instead, so the program can say what to do about it.
Result<std::uint16_t> listen(net::HttpServer& server, const std::string& host, std::uint16_t port,
                             const std::function<std::string(const std::string& error)>& when_taken);

}  // namespace lanterna::sidecar
