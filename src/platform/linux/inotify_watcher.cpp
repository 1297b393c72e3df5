// inotify behind FileWatcher: one descriptor, one watch per folder, an eventfd to wake the thread for stop.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "platform/watcher.h"

namespace lanterna::platform {

namespace fs = std::filesystem;

namespace {

// Watches create, delete, write, rename and attribute changes inside a folder, plus the folder's
// own deletion or move; IN_ONLYDIR makes adding the watch fail when the path is not a directory.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A mask carrying several bits maps to the first match in this order. So IN_CREATE|IN_ISDIR gives
// Create, IN_MOVED_TO|IN_ISDIR gives ModifyName, and a lone IN_CLOSE_WRITE is reported as Access.
FileEventKind kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return FileEventKind::Create;
    if (mask & IN_DELETE) return FileEventKind::Remove;
    if (mask & IN_MODIFY) return FileEventKind::ModifyData;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) return FileEventKind::ModifyName;
    if (mask & IN_ATTRIB) return FileEventKind::ModifyMetadata;
    if (mask & IN_CLOSE_WRITE) return FileEventKind::Access;
    return FileEventKind::Other;
}

}  // namespace

// Owns both descriptors and the reader thread. The thread calls handle for every event while
// watch() runs add_tree on the caller's thread, which is why the watch table sits behind the
// mutex.
struct FileWatcher::Impl {
    struct Watch {
        fs::path folder;
        bool recursive = false;
    };

    int inotify_fd = -1;
    int wake_fd = -1;
    FileEventHandler handler;
    std::thread thread;
    std::mutex mutex;  // guards `watches` and `stopped`
    // Keyed by the watch descriptor the kernel puts in each event. Adding a folder whose inode is
    // already watched returns the same descriptor and overwrites its entry.
    std::map<int, Watch> watches;
    bool stopped = false;

    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    Status add_one(const fs::path& folder, bool recursive) {
        int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kWatchMask);
        if (wd < 0) return make_error(errno_text(errno));
        std::lock_guard lock(mutex);
        watches[wd] = Watch{folder, recursive};
        return ok_status();
    }

    // Watches `folder` and, when recursive, its sub-folders (symbolic links are not followed).
    // Files already inside are reported through `found`, so a folder created under a watched tree
    // does not hide the files written into it before its watch existed.
    Status add_tree(const fs::path& folder, bool recursive, std::vector<fs::path>* found) {
        TRY_STATUS(add_one(folder, recursive));
        if (!recursive) return ok_status();
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
                // Sub-folders are always watched recursively and report their files through the
                // same list.
                auto sub = add_tree(it->path(), true, found);
                // A folder removed while we walk is not an error.
                if (!sub.ok() && path_exists(it->path())) return sub;
            } else if (found) {
                found->push_back(it->path());
            }
        }
        return ok_status();
    }

    void deliver(FileEventKind kind, fs::path path) { handler(FileEvent{kind, {std::move(path)}}); }

    void handle(const inotify_event& ev) {
        // An overflowed queue has lost events and names no watch, so the handler gets an error
        // instead of a path.
        if (ev.mask & IN_Q_OVERFLOW) {
            handler(make_error("inotify event queue overflowed"));
            return;
        }
        Watch watch;
        {
            std::lock_guard lock(mutex);
            auto it = watches.find(ev.wd);
            if (it == watches.end()) return;
            watch = it->second;
            // IN_IGNORED arrives once the kernel has dropped the watch, for example when its
            // folder was removed, so the entry goes and nothing is delivered.
            if (ev.mask & IN_IGNORED) {
                watches.erase(it);
                return;
            }
        }
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return;  // the parent reports the removal
        // Events about the watched folder itself carry no name. For a child, ev.name is joined to
        // the folder: /w and a.txt give /w/a.txt.
        fs::path path = ev.len > 0 ? watch.folder / ev.name : watch.folder;
        deliver(kind_of(ev.mask), path);
        // A folder created or moved into a recursive tree gets its own watches. The files already
        // inside it are reported as Create, since they were written before any watch existed;
        // failures here are dropped.
        if (watch.recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
            std::vector<fs::path> found;
            (void)add_tree(path, true, &found);
            for (auto& file : found) deliver(FileEventKind::Create, std::move(file));
        }
    }

    void run() {
        // inotify records vary in length (a header plus a padded name). The buffer is aligned for
        // the header cast below and holds many records per read.
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                handler(make_error(errno_text(errno)));
                return;
            }
            // Any activity on the eventfd means stop() was called; pending inotify events are left
            // unread.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            auto len = ::read(inotify_fd, buffer, sizeof buffer);
            if (len < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                handler(make_error(errno_text(errno)));
                return;
            }
            for (char* p = buffer; p < buffer + len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                handle(*ev);
                // Each record is a fixed header followed by ev->len name bytes, and that length
                // already includes the kernel's padding.
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatcher::~FileWatcher() { stop(); }

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(FileEventHandler handler) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // An early return destroys impl, whose destructor closes any descriptor already opened.
    if (impl->inotify_fd < 0) return make_error(errno_text(errno));
    impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake_fd < 0) return make_error(errno_text(errno));
    // The thread gets a raw pointer. Impl outlives the thread because stop(), run from the
    // destructor, joins it before impl_ is destroyed.
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return make_error(e.what());
    }
    return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

Status FileWatcher::watch(const fs::path& folder, bool recursive) {
    return impl_->add_tree(folder, recursive, nullptr);
}

// Repeated calls do nothing: the flag lets only the first call wake and join the thread. Writing 1
// makes the eventfd readable, which ends the poll in run.
void FileWatcher::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace lanterna::platform
