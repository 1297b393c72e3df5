#pragma once
// The real lanterna-accounts started from a test on a loopback port of its own, and the browser side of a
// sign-in (the login form) done over plain HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace lanterna::testing {

struct RunningAccounts {
    SpawnedProcess process;
    std::uint16_t port = 0;
    std::string output;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    httplib::Client client() const;
    ~RunningAccounts();
};

// An attempt the desktop started.
struct Attempt {
    std::string id;
    std::string poll_secret;
    std::string login_url;
};

// What the browser got back from confirming the login form.
struct Confirmed {
    int status = 0;
    std::string page;
    std::string grant;   // from the lanterna://auth-callback link
    std::string cookie;  // "name=value" of the web session
};

class AccountsProgramTest : public TempEnvTest {
protected:
    static std::filesystem::path program();
    // Adds "--port 0" and "--data-dir" unless given; waits for the "listening" line.
    std::unique_ptr<RunningAccounts> start(std::vector<std::string> args = {});
    RunOutput run(std::vector<std::string> args);
    std::filesystem::path data_dir() const { return root / "data"; }

    Attempt start_attempt(RunningAccounts& server);
    // The hidden nonce of the login page of `attempt`.
    std::string form_nonce(RunningAccounts& server, const std::string& attempt_id);
    Confirmed confirm(RunningAccounts& server, const std::string& attempt_id, const std::string& nonce,
                      const std::string& display_name, const std::string& phone = "+4915112345678");
    // Attempt, form, status poll and exchange: a desktop token for a new user.
    std::string sign_in(RunningAccounts& server, const std::string& display_name,
                        const std::string& phone = "+4915112345678");
};

httplib::Headers bearer(const std::string& token);
Json body_json(const httplib::Result& result);
// The value of `name="..." value="..."` in a page.
std::string hidden_value(const std::string& page, const std::string& name);
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace lanterna::testing
