// libFuzzer target for contained file access: any caller name, read and written below a folder that holds links
// to the outside, must never reach outside that folder, and a name accepted as clean has no way out in its text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.h"
#include "quillion-server/contained.h"

namespace fs = std::filesystem;
using namespace lanterna::server_program;

namespace {

fs::path g_box;      // the contained folder
fs::path g_outside;  // beside it; links in the box point here
std::size_t g_writes = 0;

void make_fixture() {
    fs::remove_all(g_box);
    fs::create_directories(g_box / "sub");
    (void)lanterna::write_file(g_box / "sub/file.txt", "inside");
    fs::create_symlink(g_outside, g_box / "out");
    fs::create_symlink(g_outside / "secret.txt", g_box / "leak");
    fs::create_symlink("..", g_box / "sub/up");
}

std::size_t count_entries(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

bool inside_box(int fd) {
    std::error_code ec;
    auto real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return false;
    auto box = g_box.string() + "/";
    return real.string().compare(0, box.size(), box) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory when possible: every write is flushed to disk, which would make each run take milliseconds.
    std::string pattern = fs::is_directory("/dev/shm") ? "/dev/shm/lanterna-fuzz-contained-XXXXXX"
                                                       : "/tmp/lanterna-fuzz-contained-XXXXXX";
    const char* place = ::mkdtemp(pattern.data());
    if (!place) std::abort();
    g_box = fs::path(place) / "box";
    g_outside = fs::path(place) / "outside";
    fs::create_directories(g_outside);
    (void)lanterna::write_file(g_outside / "secret.txt", "secret");
    make_fixture();
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_box.parent_path(), ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    auto clean = clean_relative_path(name);
    if (clean.ok()) {
        if (clean->empty() || clean->front() == '/' || clean->size() > kMaxPathBytes) std::abort();
        if (clean->find('\0') != std::string::npos || clean->find('\\') != std::string::npos) std::abort();
        std::string_view rest(*clean);
        while (true) {
            auto part = rest.substr(0, rest.find('/'));
            if (part.empty() || part == "." || part == ".." || part.size() > kMaxNameBytes) std::abort();
            if (part.size() == rest.size()) break;
            rest.remove_prefix(part.size() + 1);
        }
    } else if (clean.error().empty()) {
        std::abort();
    }

    auto opened = open_contained_file(g_box, name);
    if (opened.ok() && !inside_box(opened->get())) std::abort();
    PathFault fault{};
    auto written = write_contained_file(g_box, name, "fuzz", fs::perms(0644), fault);
    if (written.ok() && !clean.ok()) std::abort();
    auto fresh = write_new_contained_file(g_box, name, "fuzz", fs::perms(0644), fault);
    if (fresh.ok() && !clean.ok()) std::abort();

    // Nothing may appear or change outside the box.
    if (count_entries(g_outside) != 1) std::abort();
    auto secret = lanterna::read_file(g_outside / "secret.txt");
    if (!secret.ok() || *secret != "secret") std::abort();
    if (count_entries(g_box.parent_path()) != 2) std::abort();
    if (written.ok() || fresh.ok()) ++g_writes;
    if (g_writes >= 200) {
        make_fixture();
        g_writes = 0;
    }
    return 0;
}
