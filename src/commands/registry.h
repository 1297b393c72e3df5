#pragma once
// The single dispatch of named commands: exact-name lookup, typed arguments, sync/async split.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/args.h"
#include "core/json.h"
#include "core/result.h"

namespace lanterna {

struct CommandContext {
    const ArgReader& args;
    AppState& state;
};

using CommandBody = std::function<Result<Json>(const CommandContext&)>;
using CommandDone = std::function<void(Result<Json>)>;

enum class Dispatch { Sync, Async };

class Registry {
public:
    void add(std::string name, CommandBody body, Dispatch mode = Dispatch::Sync);

    bool contains(const std::string& name) const { return commands_.count(name) > 0; }
    std::vector<std::string> names() const;

    // Synchronous commands run to completion on the calling thread before `done` is called; asynchronous ones
    // run on the shared executor and call `done` from there.
    void dispatch(const std::string& name, const Json& args, AppState& state, CommandDone done) const;

    // Blocking form: waits for an asynchronous command too.
    Result<Json> call(const std::string& name, const Json& args, AppState& state) const;

private:
    struct Entry {
        CommandBody body;
        Dispatch mode;
    };
    std::map<std::string, Entry> commands_;
};

// "Command {} not found"
Error command_not_found(const std::string& name);

}  // namespace lanterna
