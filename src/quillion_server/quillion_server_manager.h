#pragma once
#include <mutex>

namespace lanterna {

class QuillionServerManager {
public:
    // Stops every child this manager started; never fails.
    void stop();

private:
    std::mutex mutex_;
};

}  // namespace lanterna
