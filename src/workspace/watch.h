#pragma once
#include <mutex>

namespace lanterna {

// No watcher and no watched workspace until a command points it somewhere.
class WorkspaceWatchState {
public:
    void stop();

private:
    std::mutex mutex_;
};

}  // namespace lanterna
