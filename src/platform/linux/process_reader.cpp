// The per-child reader: drains both pipes as fast as the child writes and notices the child's end through a
// pidfd, so a grandchild that keeps a pipe open cannot hide the termination.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <array>
#include <cerrno>

#include "core/files.h"
#include "platform/linux/process_shared.h"

namespace lanterna {

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
        std::size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

namespace {

struct Stream {
    int fd = -1;
    ProcessEventKind kind;
    std::string pending;  // a UTF-8 sequence cut by the previous read

    bool open() const { return fd >= 0; }
    void close_fd() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

constexpr std::size_t kReadSize = 256 * 1024;

enum class ReadOutcome { Data, Again, Eof, Failed };

// Reads once; pushes a chunk when there is one. On failure `error` holds the OS text.
ReadOutcome read_once(Stream& s, ProcessShared& shared, std::vector<char>& buffer, std::string& error) {
    ssize_t n = ::read(s.fd, buffer.data(), buffer.size());
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return ReadOutcome::Again;
        error = errno_text(errno);
        return ReadOutcome::Failed;
    }
    if (n == 0) {
        if (!s.pending.empty()) shared.push({s.kind, std::move(s.pending), {}, {}});
        s.pending.clear();
        return ReadOutcome::Eof;
    }
    std::string chunk = std::move(s.pending);
    chunk.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t tail = incomplete_utf8_tail(chunk);
    s.pending = chunk.substr(chunk.size() - tail);
    chunk.resize(chunk.size() - tail);
    if (!chunk.empty()) shared.push({s.kind, std::move(chunk), {}, {}});
    return ReadOutcome::Data;
}

// Takes whatever is buffered right now without waiting for writers that may live on (grandchildren).
void drain_available(Stream& s, ProcessShared& shared, std::vector<char>& buffer) {
    std::string error;
    while (s.open()) {
        auto outcome = read_once(s, shared, buffer, error);
        if (outcome == ReadOutcome::Data) continue;
        if (!s.pending.empty()) shared.push({s.kind, std::move(s.pending), {}, {}});
        s.pending.clear();
        s.close_fd();
    }
}

// True once the child has ended (left as a zombie: not reaped, so its pid and group stay ours).
bool child_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

}  // namespace

void run_process_reader(const std::shared_ptr<ProcessShared>& shared, int stdout_fd, int stderr_fd, int pidfd) {
    std::array<Stream, 2> streams{Stream{stdout_fd, ProcessEventKind::Stdout, {}},
                                  Stream{stderr_fd, ProcessEventKind::Stderr, {}}};
    for (auto& s : streams) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    std::vector<char> buffer(kReadSize);
    bool failed = false;  // an Error event was delivered; the stream is over for the consumer
    bool ended = false;

    while (!ended) {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        for (auto& s : streams)
            if (s.open() && !failed) fds[count++] = {s.fd, POLLIN, 0};
        if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
        // Without a pidfd the end is noticed by polling; with one, the pidfd wakes us.
        int wait_ms = pidfd >= 0 ? -1 : 20;
        int ready = ::poll(fds.data(), count, wait_ms);
        if (ready < 0 && errno != EINTR) {
            pidfd = -1;  // fall back to polling the child's state
            continue;
        }
        for (auto& s : streams) {
            if (!s.open() || failed) continue;
            std::string error;
            auto outcome = read_once(s, *shared, buffer, error);
            if (outcome == ReadOutcome::Eof) s.close_fd();
            if (outcome == ReadOutcome::Failed) {
                shared->push({ProcessEventKind::Error, error, {}, {}});
                failed = true;
            }
        }
        ended = child_ended(shared->pid);
    }

    if (!failed)
        for (auto& s : streams) drain_available(s, *shared, buffer);
    for (auto& s : streams) s.close_fd();
    if (pidfd >= 0) ::close(pidfd);

    int status = 0;
    {
        // A stopped child's group goes down with it, before the reap frees its pid.
        std::lock_guard lock(shared->mutex);
        if (shared->kill_requested && shared->pid > 1) ::kill(-shared->pid, SIGKILL);
        while (::waitpid(shared->pid, &status, 0) < 0 && errno == EINTR) {
        }
        shared->reaped = true;
    }
    if (failed) {
        shared->changed.notify_all();
        return;
    }
    ProcessEvent done{ProcessEventKind::Terminated, {}, {}, {}};
    if (WIFEXITED(status)) done.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) done.signal = WTERMSIG(status);
    shared->push(std::move(done));
}

}  // namespace lanterna
