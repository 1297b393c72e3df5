/*
 * Builds the four-field outcome of file and process commands and turns it into JSON. Success puts
 * the message in stdout with status 0; a refusal puts it in stderr with status 1, so the interface
 * can show either stream as is.
 */
#include "content/exec_result.h"

namespace lanterna {

ExecResult exec_success(std::string message) { return ExecResult{true, 0, std::move(message), ""}; }

ExecResult exec_refusal(std::string message) { return ExecResult{false, 1, "", std::move(message)}; }

Json exec_result_json(const ExecResult& result) {
    Json out = Json::object();
    out["ok"] = result.ok;
    out["status"] = result.status;
    out["stdout"] = result.stdout_text;
    out["stderr"] = result.stderr_text;
    return out;
}

}  // namespace lanterna
