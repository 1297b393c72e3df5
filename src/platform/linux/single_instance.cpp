/*
 * The first launch makes a private folder, binds a unix stream socket in it and accepts on it.
 * Later launches connect, check that the listener runs as the same uid, and send one JSON line
 * holding argv and cwd. The listener checks the sender's uid too, reads until the sender closes or
 * 1 MiB has arrived, then parses. The usual order is instance_socket_path, then
 * hand_to_running_instance, and only when that fails listen_as_instance, followed by one
 * accept_launch per pending connection.
 */
#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/env.h"

namespace lanterna {
namespace {

bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path as long as the array is refused; the
    // memset leaves the rest zeroed.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int connect_to(const std::string& path) {
    sockaddr_un addr;
    if (!fill_address(path, addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Result<std::string> private_socket_dir(const std::string& dir) {
    // An existing folder is not an error here, because every case gets the same ownership and mode
    // checks below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return make_error(fmt::format("Failed to create {}: {}", dir, std::strerror(errno)));
    // Someone else may have made it first (a shared /tmp): use it only if it is plainly ours and private.
    struct stat st {};
    // lstat rather than stat, so a symbolic link placed at `dir` is seen as a link and not
    // followed.
    if (lstat(dir.c_str(), &st) != 0)
        return make_error(fmt::format("Failed to inspect {}: {}", dir, std::strerror(errno)));
    if (S_ISLNK(st.st_mode)) return make_error(fmt::format("{} is a symbolic link", dir));
    if (!S_ISDIR(st.st_mode)) return make_error(fmt::format("{} is not a folder", dir));
    if (st.st_uid != getuid()) return make_error(fmt::format("{} belongs to another user", dir));
    // Only the permission bits are compared: a folder with mode 0755 is refused and reported as
    // "mode 755".
    if ((st.st_mode & 0777) != 0700)
        return make_error(fmt::format("{} is open to other users (mode {:o})", dir, st.st_mode & 0777));
    return dir;
}

std::string instance_socket_path() {
    std::string dir;
    // An empty XDG_RUNTIME_DIR is treated as unset; the fallback for uid 1000 is
    // "/tmp/lanterna-1000".
    if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty())
        dir = *runtime + "/lanterna";
    else
        dir = "/tmp/lanterna-" + std::to_string(getuid());
    auto checked = private_socket_dir(dir);
    if (!checked.ok()) {
        std::fprintf(stderr, "[shell] single-instance folder refused: %s\n", checked.error().c_str());
        // The empty path makes hand_to_running_instance and listen_as_instance fail at once, so
        // this launch neither hands over nor listens.
        return {};
    }
    return *checked + "/instance.sock";
}

Json launch_to_json(const LaunchMessage& launch) {
    Json out = Json::object();
    out["argv"] = launch.argv;
    out["cwd"] = launch.cwd;
    return out;
}

std::optional<LaunchMessage> launch_from_json(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    auto argv = json.find("argv");
    if (argv == json.end() || !argv->is_array()) return std::nullopt;
    LaunchMessage launch;
    for (const auto& a : *argv) {
        if (!a.is_string()) return std::nullopt;
        launch.argv.push_back(a.get<std::string>());
    }
    // A missing cwd becomes an empty string, while any argv element that is not a string rejects
    // the whole message.
    launch.cwd = json.value("cwd", std::string());
    return launch;
}

bool hand_to_running_instance(const std::string& socket_path, const LaunchMessage& launch) {
    if (socket_path.empty()) return false;
    int fd = connect_to(socket_path);
    if (fd < 0) return false;
    // The launch may carry a sign-in link: hand it only to a listener running as us.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(fd);
        return false;
    }
    // The replace handler swaps invalid UTF-8 in arguments for a replacement character instead of
    // failing the dump.
    std::string text = launch_to_json(launch).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a listener that has gone away into an error return here instead of a
        // SIGPIPE.
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    close(fd);
    // A partial send counts as failure, so the caller goes on to become the instance itself.
    return sent == text.size();
}

int listen_as_instance(const std::string& socket_path) {
    if (socket_path.empty()) return -1;
    sockaddr_un addr;
    if (!fill_address(socket_path, addr)) return -1;
    // Nobody answered on it, so a socket file left there is stale.
    unlink(socket_path.c_str());
    // The listening socket is non-blocking so accept4 returns at once when nothing is pending; the
    // accepted socket does not inherit that flag and blocks.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    // The mode is set after bind, and the 0700 folder already keeps other users out while the mode
    // is still wider.
    chmod(socket_path.c_str(), 0600);
    return fd;
}

std::optional<LaunchMessage> accept_launch(int listen_fd) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Only our own user may hand us launches.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(fd);
        return std::nullopt;
    }
    // Each recv waits at most one second, so a client that connects and stays silent holds the
    // caller only briefly.
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    char buf[4096];
    // The size is checked before each read, so text can grow up to 4095 bytes past 1 MiB before
    // the loop stops.
    while (text.size() < 1024 * 1024) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero means the sender closed, which is how a message ends; a time-out or error also
        // stops the loop, and whatever arrived is parsed.
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(fd);
    // A message cut short by the size cap or a time-out fails to parse and yields none.
    auto parsed = parse_json(text);
    if (!parsed.ok()) return std::nullopt;
    return launch_from_json(*parsed);
}

}  // namespace lanterna
