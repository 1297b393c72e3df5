/*
 * Keeps named command bodies in a sorted map and runs them. dispatch looks up a name, wraps the
 * arguments in an ArgReader, and either runs the body on the caller's thread or posts it to the
 * shared executor, reporting through a callback in both cases. call turns that callback into a
 * blocking return by waiting on a promise.
 */
#include "commands/registry.h"

#include <future>

#include "core/executor.h"

namespace lanterna {

Error command_not_found(const std::string& name) { return make_error("Command " + name + " not found"); }

void Registry::add(std::string name, CommandBody body, Dispatch mode) {
    // Adding a name again replaces the earlier body and mode.
    commands_[std::move(name)] = Entry{std::move(body), mode};
}

std::vector<std::string> Registry::names() const {
    std::vector<std::string> out;
    // Names come out in the map's sorted order.
    for (const auto& [name, _] : commands_) out.push_back(name);
    return out;
}

namespace {

Result<Json> run_body(const std::string& name, const CommandBody& body, const Json& args, AppState& state) {
    ArgReader reader(name, args);
    try {
        // Only std::exception types are turned into errors here. The reader refers to args, which
        // outlives the body call.
        return body(CommandContext{reader, state});
    } catch (const std::exception& e) {
        // A library that throws must never take the process down with it.
        return make_error(std::string("Failed to run ") + name + ": " + e.what());
    }
}

}  // namespace

void Registry::dispatch(const std::string& name, const Json& args, AppState& state, CommandDone done) const {
    auto it = commands_.find(name);
    if (it == commands_.end()) {
        // An unknown name is reported through done on the calling thread, whatever the mode.
        done(command_not_found(name));
        return;
    }
    const Entry& entry = it->second;
    if (entry.mode == Dispatch::Sync) {
        done(run_body(name, entry.body, args, state));
        return;
    }
    Executor::shared().post(
        [name, body = entry.body, args, &state, done = std::move(done)] { done(run_body(name, body, args, state)); });
}

Result<Json> Registry::call(const std::string& name, const Json& args, AppState& state) const {
    // The promise is shared so that the callback copy held by an asynchronous task keeps it alive.
    // future.get blocks until done sets the value.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    dispatch(name, args, state, [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    return future.get();
}

}  // namespace lanterna
