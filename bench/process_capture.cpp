// Throughput of the child-process layer: one child writes to both streams as fast as it can; the parent
// drains them through the event stream. The child measures how often and how long a full pipe held it up.
//   build-<you>/bench_process_capture [megabytes per stream, default 256]
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Totals for the child's waits on a full pipe: how many there were, their summed seconds and the
// longest single wait.
struct Stalls {
    long count = 0;
    double seconds = 0;
    double longest = 0;
};

// Writes one block, counting the times the pipe was full and how long we waited for room.
void write_block(int fd, const char* data, size_t size, Stalls& stalls) {
    // Writes until the block is gone, and a short write just advances the pointer. A write that
    // returns nothing counts as one stall, and poll then waits with no timeout until the
    // descriptor is writable.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        ++stalls.count;
        auto start = Clock::now();
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        double waited = std::chrono::duration<double>(Clock::now() - start).count();
        stalls.seconds += waited;
        stalls.longest = std::max(stalls.longest, waited);
    }
}

// Child mode. Stdout and stderr are made non-blocking, so a full pipe makes write return instead
// of suspending the process; that is what lets write_block see and time each stall. It then writes
// the requested amount to both streams, alternating block by block, and records the figures in the
// report file.
int run_child(long megabytes, const char* report) {
    ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
    ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK);
    std::vector<char> block(64 * 1024, 'x');
    // A newline every 64 bytes, so the data arrives as lines of 63 'x' characters.
    for (size_t i = 0; i < block.size(); i += 64) block[i] = '\n';
    Stalls stalls;
    auto start = Clock::now();
    // Sixteen blocks of 64 KiB make 1 MiB, so each stream receives the requested number of MiB.
    // The default 256 gives 4096 blocks per stream.
    long blocks = megabytes * 16;
    for (long i = 0; i < blocks; ++i) {
        write_block(1, block.data(), block.size(), stalls);
        write_block(2, block.data(), block.size(), stalls);
    }
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    // Four space-separated numbers, in the order the parent reads them back: stall count, stall
    // seconds, total seconds, longest stall.
    std::ofstream(report) << stalls.count << " " << stalls.seconds << " " << total << " " << stalls.longest << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The same binary serves as both parent and child. --child with a size and a report path runs
    // the writer instead.
    if (argc >= 4 && std::string(argv[1]) == "--child") return run_child(std::atol(argv[2]), argv[3]);
    long megabytes = argc >= 2 ? std::atol(argv[1]) : 256;
    // The report path includes the parent's pid, so concurrent runs do not share a file. The child
    // receives the path on its command line.
    std::string report = "/tmp/lanterna-bench-capture-" + std::to_string(::getpid());

    for (int round = 0; round < 3; ++round) {
        lanterna::SpawnOptions o;
        // The child is this same executable, run again through /proc/self/exe.
        o.program = "/proc/self/exe";
        o.args = {"--child", std::to_string(megabytes), report};
        // The clock starts before spawning, so process start-up counts against the throughput.
        auto start = Clock::now();
        auto spawned = lanterna::spawn_process(o);
        if (!spawned.ok()) {
            std::fprintf(stderr, "spawn failed: %s\n", spawned.error().c_str());
            return 1;
        }
        size_t out = 0, err = 0, chunks = 0;
        // Drains events until the stream ends, counting bytes per stream and the number of chunks
        // delivered.
        while (auto e = spawned->events.next()) {
            if (e->kind == lanterna::ProcessEventKind::Stdout) out += e->data.size(), ++chunks;
            if (e->kind == lanterna::ProcessEventKind::Stderr) err += e->data.size(), ++chunks;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        long stall_count = 0;
        double stall_seconds = 0, child_seconds = 0, longest = 0;
        // Read after the event stream has ended. Every round writes and reads the same file.
        std::ifstream(report) >> stall_count >> stall_seconds >> child_seconds >> longest;
        double mb = static_cast<double>(out + err) / (1024.0 * 1024.0);
        std::printf(
            "round %d: %.0f MiB (stdout %zu, stderr %zu bytes) in %.3f s = %.0f MiB/s, %zu chunks; "
            "child waited on a full pipe %ld times, %.3f s of its %.3f s (%.1f%%), longest wait %.2f ms\n",
            round + 1, mb, out, err, seconds, mb / seconds, chunks, stall_count, stall_seconds, child_seconds,
            child_seconds > 0 ? 100.0 * stall_seconds / child_seconds : 0.0, longest * 1000);
    }
    std::remove(report.c_str());
    return 0;
}
