#pragma once
// The account service the interface signs in with. When its origin is on this computer and nothing answers
// there, Lanterna runs the bundled `lanterna-accounts` on that port as a supervised child, stopped on exit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lanterna {

// The origin the interface was built with, unless LANTERNA_ACCOUNT_ORIGIN names another.
std::string account_origin();

struct LoopbackOrigin {
    std::string origin;  // as configured, without a trailing slash
    std::uint16_t port = 0;
};
// An "http" origin whose host is 127.0.0.1, localhost or [::1], with its port (80 when none); else none.
std::optional<LoopbackOrigin> loopback_origin(const std::string& origin);

// Whether GET {origin}/auth/providers answers with a success within `timeout`.
bool account_service_answers(const std::string& origin, std::chrono::milliseconds timeout);

struct AccountServiceOptions {
    std::string origin;
    std::optional<std::string> program;  // none: the sidecar beside the executable
    std::chrono::milliseconds probe_timeout{300};
};

enum class AccountServiceStart { NotLocal, AlreadyAnswering, Started, Failed, Stopped };

class AccountServiceManager {
public:
    AccountServiceManager();
    ~AccountServiceManager();  // stops the child

    // Probes the origin and starts the program when it is local and silent. Blocks up to the probe time.
    AccountServiceStart ensure_running(const AccountServiceOptions& options);
    // The same on the shared executor, so start-up does not wait for the probe.
    void ensure_running_in_background(AccountServiceOptions options);
    // Ends the child and refuses later starts (the app is exiting).
    void stop();
    bool holds_child();
    // The last start failure, for the log.
    std::optional<std::string> last_error();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace lanterna
