#include <string>
#include <vector>

#include "common/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return lanterna::sidecar::usage_error("zudivodu-rozaza", "not built yet",
                                          "usage: zudivodu-rozaza serve WORKSPACE\n");
}
