#pragma once
// The OS file watcher behind a small interface: events for individual files, with their kind and paths,
// delivered on the watcher's own thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/result.h"

namespace lanterna::platform {

enum class FileEventKind {
    Create,
    Remove,
    ModifyData,      // content written
    ModifyName,      // renamed in or out
    ModifyAny,       // modified, kind unknown
    ModifyMetadata,  // permissions, times, owner
    Access,          // opened, read, closed
    Other,
};

struct FileEvent {
    FileEventKind kind = FileEventKind::Other;
    std::vector<std::filesystem::path> paths;
};

// Called on the watcher thread; an error result reports a failure of the watcher itself (e.g. overflow).
using FileEventHandler = std::function<void(const Result<FileEvent>&)>;

class FileWatcher {
public:
    // Starts the delivery thread; fails with the OS's error text.
    static Result<std::unique_ptr<FileWatcher>> create(FileEventHandler handler);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches the folder's entries; with `recursive`, every sub-folder too, including ones created later.
    Status watch(const std::filesystem::path& folder, bool recursive);
    // Stops delivery and joins the thread; no handler call runs after it returns. Idempotent.
    void stop();

    struct Impl;

private:
    explicit FileWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lanterna::platform
