/*
 * Parses a helper program's command line against a FlagSpec into options, switches and positional
 * words, and then reads typed values from the result through get, require and port. The rest of
 * the file returns exit statuses to main: usage_error and program_error print to standard error,
 * and answer_help_or_version prints usage or version to standard output. listen wraps the server's
 * bind so that a port already in use gets a message chosen by the caller.
 */
#include "common/cli.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

#include "core/text.h"
#include "net/http_server.h"

namespace lanterna::sidecar {

std::optional<std::string> ParsedFlags::get(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

// Keys are stored with their dashes, as parse_flags saw them, so the error reads "missing --port".
Result<std::string> ParsedFlags::require(const std::string& name) const {
    auto value = get(name);
    if (!value) return make_error(fmt::format("missing {}", name));
    return *value;
}

Result<std::uint16_t> ParsedFlags::port(const std::string& name, bool allow_zero) const {
    TRY(auto text, require(name));
    unsigned value = 0;
    // from_chars into an unsigned value rejects a sign, spaces and empty text. The end check
    // rejects trailing characters, so "80x" fails. "70000" fails the range check, and "0" fails
    // unless allow_zero is set.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535 || (value == 0 && !allow_zero))
        return make_error(fmt::format("invalid {}: \"{}\" is not a port number", name, text));
    return static_cast<std::uint16_t>(value);
}

Result<ParsedFlags> parse_flags(const std::vector<std::string>& args, const FlagSpec& spec) {
    ParsedFlags parsed;
    bool only_positional = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // A word is positional when it comes after "--", is shorter than two characters, or does
        // not start with "--".
        if (only_positional || word.size() < 2 || word.rfind("--", 0) != 0) {
            // A single-dash word such as "-x" is an error here, while a lone "-" is kept as
            // positional; after "--" both are positional.
            if (!only_positional && word.size() > 1 && word[0] == '-')
                return make_error(fmt::format("unknown option {}", word));
            parsed.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            only_positional = true;
            continue;
        }
        std::string name = word;
        std::optional<std::string> inline_value;
        // The split is at the first '=', so "--port=80" gives "--port" and "80", and "--port="
        // gives an empty value.
        if (auto eq = word.find('='); eq != std::string::npos) {
            name = word.substr(0, eq);
            inline_value = word.substr(eq + 1);
        }
        // The switch set is checked first, so a name listed in both sets acts as a switch.
        if (spec.switches.count(name)) {
            if (inline_value) return make_error(fmt::format("{} takes no value", name));
            parsed.switches.insert(name);
        } else if (spec.options.count(name)) {
            if (inline_value) {
                // Assigning into the map means a repeated option keeps its last value.
                parsed.options[name] = *inline_value;
            } else {
                if (i + 1 >= args.size()) return make_error(fmt::format("{} needs a value", name));
                // The next word is taken as the value whatever it looks like, so "--host --x" sets
                // the host to "--x".
                parsed.options[name] = args[++i];
            }
        } else {
            return make_error(fmt::format("unknown option {}", name));
        }
    }
    // The counts are checked only after every word is read, so a bad option is reported before a
    // wrong count. With max_positional 1 and the words "a b", the error is "unexpected argument
    // b".
    if (parsed.positional.size() < spec.min_positional)
        return make_error(spec.min_positional == 1 ? "missing argument" : "missing arguments");
    if (parsed.positional.size() > spec.max_positional)
        return make_error(fmt::format("unexpected argument {}", parsed.positional[spec.max_positional]));
    return parsed;
}

int usage_error(std::string_view program, std::string_view error, std::string_view usage) {
    std::fputs(fmt::format("{}: {}\n\n{}", program, error, usage).c_str(), stderr);
    // Only a non-empty usage gets a closing newline added; an empty usage leaves the output ending
    // in the blank line.
    if (!usage.empty() && usage.back() != '\n') std::fputc('\n', stderr);
    return kUsageExit;
}

int program_error(std::string_view program, std::string_view message) {
    std::fputs(fmt::format("{}: {}\n", program, message).c_str(), stderr);
    return 1;
}

// Returns none for any other word, so the caller goes on to parse its flags. "-h" is always
// accepted, while the bare words need bare_words.
std::optional<int> answer_help_or_version(std::string_view word, const ProgramInfo& info) {
    if (word == "--help" || word == "-h" || (info.bare_words && word == "help")) {
        std::fputs(info.usage.c_str(), stdout);
        return 0;
    }
    if (word == "--version" || (info.bare_words && word == "version")) {
        if (info.version_names_program)
            std::fputs(fmt::format("{} {}\n", info.name, LANTERNA_VERSION).c_str(), stdout);
        else
            std::fputs(fmt::format("{}\n", LANTERNA_VERSION).c_str(), stdout);
        return 0;
    }
    return std::nullopt;
}

Result<std::uint16_t> listen(net::HttpServer& server, const std::string& host, std::uint16_t port,
                             const std::function<std::string(const std::string& error)>& when_taken) {
    auto bound = server.listen(host, port);
    // The match is a case-insensitive substring of the bind error. Success and every other failure
    // are returned unchanged.
    if (bound || to_lower_ascii(bound.error()).find("address already in use") == std::string::npos) return bound;
    return make_error(when_taken(bound.error()));
}

}  // namespace lanterna::sidecar
