/*
 * Appends each native event as one compact JSON line to the file named by LANTERNA_EVENT_LOG,
 * opening and closing the file for every event.
 */
#include "shell/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/events.h"

namespace lanterna {

int install_event_log() {
    auto path = env_var("LANTERNA_EVENT_LOG");
    if (!path || path->empty()) return 0;
    // The callback runs on whichever thread emits the event; the JSON text is built before
    // locking, and the shared mutex keeps concurrent lines from interleaving in the file.
    return subscribe_events([file = *path](const std::string& name, const Json& payload) {
        static std::mutex mutex;
        Json line = Json::object();
        line["event"] = name;
        line["payload"] = payload;
        std::string text = to_compact_json(line) + "\n";
        std::lock_guard lock(mutex);
        // Events carry workspace paths and tokens: the log is the user's alone.
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        // An event whose file cannot be opened is dropped silently.
        if (fd < 0) return;
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            // EINTR retries the write; any other failure or a zero-byte write gives up, which can
            // leave a partial line.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
}

}  // namespace lanterna
