#include "shell/event_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/events.h"

namespace lanterna {

int install_event_log() {
    auto path = env_var("LANTERNA_EVENT_LOG");
    if (!path || path->empty()) return 0;
    return subscribe_events([file = *path](const std::string& name, const Json& payload) {
        static std::mutex mutex;
        Json line = Json::object();
        line["event"] = name;
        line["payload"] = payload;
        std::string text = to_compact_json(line) + "\n";
        std::lock_guard lock(mutex);
        if (FILE* f = std::fopen(file.c_str(), "a")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    });
}

}  // namespace lanterna
