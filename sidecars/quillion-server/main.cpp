/*
 * Entry point: blocks stop signals, then runs the server program with every argument after the
 * program name.
 */
#include <string>
#include <vector>

#include "common/stop_signal.h"
#include "quillion-server/server.h"

int main(int argc, char** argv) {
    lanterna::sidecar::block_stop_signals();
    return lanterna::server_program::run_server_program(std::vector<std::string>(argv + 1, argv + argc));
}
