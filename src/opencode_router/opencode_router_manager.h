#pragma once
#include <mutex>

namespace lanterna {

class OpenCodeRouterManager {
public:
    // Stops every child this manager started; never fails.
    void stop();

private:
    std::mutex mutex_;
};

}  // namespace lanterna
