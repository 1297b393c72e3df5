#include <string>
#include <vector>

#include "common/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return lanterna::sidecar::usage_error("quillion-server", "not built yet", "usage: quillion-server --port PORT\n");
}
