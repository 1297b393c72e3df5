/*
 * Picks the deep links and web URLs out of a second launch's arguments, in their original order.
 */
#include "shell/forwarded_links.h"

#include "core/text.h"

namespace lanterna {

std::vector<std::string> forwarded_links(const std::vector<std::string>& argv) {
    static const char* const kPrefixes[] = {"lanterna://", "lanterna-dev://", "https://", "http://"};
    std::vector<std::string> out;
    // Starts at 1 to skip the program path, so an argv of size 0 or 1 yields nothing.
    for (size_t i = 1; i < argv.size(); ++i) {
        std::string arg = trim(argv[i]);
        for (const char* prefix : kPrefixes) {
            if (arg.rfind(prefix, 0) == 0) {
                out.push_back(arg);
                break;
            }
        }
    }
    return out;
}

}  // namespace lanterna
