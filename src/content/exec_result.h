#pragma once
// The answer of a command that performs one file operation or runs one program.
#include <string>

#include "core/json.h"

namespace lanterna {

struct ExecResult {
    bool ok = false;
    int status = 0;  // the program's exit status; for file operations 0 on success, 1 on failure
    std::string stdout_text;
    std::string stderr_text;
};

// {ok true, status 0, stdout message, stderr ""}
ExecResult exec_success(std::string message);
// An expected refusal the interface shows as an outcome: {ok false, status 1, stdout "", stderr message}
ExecResult exec_refusal(std::string message);

// Keys in the order `ok`, `status`, `stdout`, `stderr`.
Json exec_result_json(const ExecResult& result);

}  // namespace lanterna
