/*
 * Holds the constants document compiled in as a string. Compile-time asserts check that its braces
 * balance and that it names opencodeVersion. A full JSON parse happens on the first call to
 * pinned_engine_version. That parse aborts the process if the document is malformed, and otherwise
 * caches the trimmed version without leading "v" characters.
 */
#include "engine/engine_constants.h"

#include <cstdio>
#include <cstdlib>

#include "core/json.h"
#include "core/text.h"

namespace lanterna {

namespace {

// constants.json
constexpr std::string_view kConstantsJson = R"({
  "opencodeVersion": "1.14.34"
}
)";

// A broken document must not build; the full JSON check runs in the tests and at first use.
constexpr bool balanced_braces(std::string_view text) {
    // Skips the character after a backslash inside strings, so an escaped quote does not end the
    // string.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{')
            ++depth;
        else if (c == '}' && --depth < 0)
            return false;
    }
    return depth == 0 && !in_string;
}
static_assert(balanced_braces(kConstantsJson), "constants.json must be valid JSON");
static_assert(kConstantsJson.find("\"opencodeVersion\"") != std::string_view::npos,
              "constants.json must include opencodeVersion");

}  // namespace

std::string_view engine_constants_document() { return kConstantsJson; }

std::string pinned_engine_version() {
    // Function-local static, so the parse runs once, on the first call. C++ makes that
    // initialization thread-safe.
    static const std::string version = [] {
        auto parsed = parse_json(kConstantsJson);
        if (!parsed.ok()) {
            std::fprintf(stderr, "constants.json must be valid JSON\n");
            std::abort();
        }
        auto found = parsed->find("opencodeVersion");
        if (found == parsed->end() || !found->is_string()) {
            std::fprintf(stderr, "constants.json must include opencodeVersion\n");
            std::abort();
        }
        std::string text = trim(found->get<std::string>());
        std::size_t skip = 0;
        while (skip < text.size() && text[skip] == 'v') ++skip;
        return text.substr(skip);
    }();
    return version;
}

}  // namespace lanterna
