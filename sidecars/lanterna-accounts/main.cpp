/*
 * Blocks stop signals, then runs the program on the words after its name.
 */
#include <string>
#include <vector>

#include "common/stop_signal.h"
#include "lanterna-accounts/program.h"

int main(int argc, char** argv) {
    lanterna::sidecar::block_stop_signals();
    return lanterna::accounts_program::run_accounts_program(std::vector<std::string>(argv + 1, argv + argc));
}
