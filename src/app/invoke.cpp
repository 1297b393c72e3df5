/*
 * Runs commands without the window, in one of two ways: one named command with JSON arguments from
 * the command line, or a script of JSON request lines read from standard input, each answered with
 * one compact JSON line. Before either path runs, keep_stdout_for_answers moves the real standard
 * output to a private stream and points descriptor 1 at standard error. print_line is the only
 * writer of answers and serializes them under one mutex, because events can be published while a
 * script is being read. Both paths end with run_exit_sequence on the same AppState the commands
 * used.
 */
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "app/app.h"
#include "core/events.h"
#include "core/text.h"

namespace lanterna {
namespace {

std::mutex g_out;
// Answers go here; standard output itself is pointed at standard error, so the "[family] ..." diagnostic lines
// that commands print never mix into the JSON a caller parses.
FILE* g_answers = stdout;

// Flushing first sends anything already buffered to the real output before descriptor 1 is
// redirected. If dup or fdopen fails, answers stay on stdout and nothing is redirected.
void keep_stdout_for_answers() {
    std::fflush(stdout);
    int fd = ::dup(STDOUT_FILENO);
    if (fd < 0) return;
    FILE* answers = ::fdopen(fd, "w");
    if (!answers) {
        ::close(fd);
        return;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    g_answers = answers;
}

void print_line(const Json& line) {
    // The lock keeps event lines and answer lines from interleaving inside one line. Flushing each
    // line lets a caller read answers as they arrive.
    std::lock_guard lock(g_out);
    std::string text = to_compact_json(line);
    std::fwrite(text.data(), 1, text.size(), g_answers);
    std::fputc('\n', g_answers);
    std::fflush(g_answers);
}

// One request per line; managers live across lines.
int run_script(App& app) {
    // Every published event becomes a line {"event": name, "payload": payload} on the answer
    // stream, mixed in among command answers. The token is released only after the exit sequence.
    int token = subscribe_events([](const std::string& name, const Json& payload) {
        Json line = Json::object();
        line["event"] = name;
        line["payload"] = payload;
        print_line(line);
    });
    // One state serves the whole script, so managers persist from one request line to the next.
    AppState state = app.state();
    std::string text;
    while (std::getline(std::cin, text)) {
        if (is_blank(text)) continue;
        auto parsed = parse_json(text);
        // A line that is not JSON, or not an object, produces an error line and reading goes on. A
        // bad request never ends the script.
        if (!parsed.ok() || !parsed->is_object()) {
            print_line(Json{{"error", "Invalid request line: " +
                                          (parsed.ok() ? std::string("expected an object") : parsed.error())}});
            continue;
        }
        const Json& request = *parsed;
        // A request with sleepMs only pauses the reader; for example, {"sleepMs": 250} waits 250
        // ms. Any command key on the same line is ignored.
        if (auto sleep = request.find("sleepMs"); sleep != request.end()) {
            if (!sleep->is_number()) {
                print_line(Json{{"error", "Invalid request line: sleepMs must be a number"}});
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(sleep->get<std::int64_t>()));
            continue;
        }
        auto command = request.find("command");
        if (command == request.end() || !command->is_string()) {
            print_line(Json{{"error", "Invalid request line: command must be a string"}});
            continue;
        }
        // Missing args default to an empty object.
        Json args = request.value("args", Json::object());
        // call blocks even for asynchronous commands, so each answer is printed before the next
        // line is read.
        auto result = app.registry.call(command->get<std::string>(), args, state);
        if (result.ok())
            print_line(Json{{"ok", *result}});
        else
            print_line(Json{{"error", result.error()}});
    }
    // Reached at the end of input, or when reading fails.
    run_exit_sequence(state);
    unsubscribe_events(token);
    return 0;
}

}  // namespace

int run_invoke(App& app, int argc, char** argv) {
    // argv[1] is the invoke word here, and argv[2] names the command, or "-" for a script. Exit
    // status 2 marks a usage error.
    if (argc < 3) {
        std::fprintf(stderr, "usage: lanterna invoke <command> [<json-args>] | lanterna invoke -\n");
        return 2;
    }
    std::string name = argv[2];
    // The redirection happens before the arguments are parsed, so the error messages below go to
    // standard error.
    keep_stdout_for_answers();
    // Script mode ignores any further arguments.
    if (name == "-") return run_script(app);

    Json args = Json::object();
    if (argc >= 4) {
        auto parsed = parse_json(argv[3]);
        if (!parsed.ok()) {
            std::fprintf(stderr, "Invalid arguments: %s\n", parsed.error().c_str());
            return 1;
        }
        args = std::move(*parsed);
    }
    AppState state = app.state();
    auto result = app.registry.call(name, args, state);
    // The exit sequence runs whether or not the command failed, and before the outcome is
    // reported.
    run_exit_sequence(state);
    // A failure prints its message as plain text on standard error with status 1. Only a success
    // writes a JSON line to the answer stream.
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    print_line(*result);
    return 0;
}

}  // namespace lanterna
