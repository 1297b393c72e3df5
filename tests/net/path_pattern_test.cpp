#include "net/path_pattern.h"

#include <gtest/gtest.h>

namespace lanterna::net {
namespace {

using Params = std::optional<std::vector<std::string>>;

TEST(PathPattern, ParametersWildcardsAndMisses) {
    struct Case {
        std::string pattern;
        std::string path;
        Params params;
    };
    const Case cases[] = {
        {"skills", "skills", Params{std::vector<std::string>{}}},
        {"", "", Params{std::vector<std::string>{}}},  // the workspace itself
        {"skills/{name}", "skills/a%20b", Params{{"a b"}}},
        {"skills/{name}", "skills/a%2Fb", Params{{"a/b"}}},  // an encoded slash stays inside its parameter
        {"skills/{name}", "skills/a+b", Params{{"a+b"}}},    // '+' is itself in a path
        {"jobs/{id}/runs/{run}", "jobs/7/runs/x", Params{{"7", "x"}}},
        {"/w/{id}/opencode/{*}", "/w/ab/opencode/session/1/message", Params{{"ab", "session/1/message"}}},
        {"files/{*}", "files/a%2Fb/c%20d", Params{{"a/b/c d"}}},
        {"skills/{name}", "skills/", std::nullopt},     // a parameter is never empty
        {"skills/{name}", "skills/a/b", std::nullopt},  // nor more than one segment
        {"skills/{name}", "skills", std::nullopt},
        {"files/{*}", "files", std::nullopt},  // the rest is at least one segment
        {"skills", "skills/", std::nullopt},
        {"skills", "Skills", std::nullopt},    // literals are exact
        {"skill%73", "skills", std::nullopt},  // and compared undecoded
        {"/w/{id}/opencode/{*}", "/w/ab/other/x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathPattern(c.pattern).match(c.path), c.params) << c.pattern << " ~ " << c.path;
}

TEST(PathPattern, SplitsSegmentsKeepingEmptyOnes) {
    EXPECT_EQ(split_path_segments(""), std::vector<std::string>{});
    EXPECT_EQ(split_path_segments("a/b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_path_segments("/a/"), (std::vector<std::string>{"", "a", ""}));
}

}  // namespace
}  // namespace lanterna::net
