// Starting a child: posix_spawn with its own process group, default signal dispositions, no inherited
// descriptors beyond the three standard ones.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <map>
#include <thread>

#include "core/files.h"
#include "platform/linux/process_shared.h"

// The process environment, which serves as the base for every child's environment.
extern char** environ;

namespace lanterna {

namespace {

// Copies the inherited environment and applies the changes in order. A change without a value
// removes the variable, and one with a value replaces or appends it. For example, unsetting FOO
// and then setting FOO=1 leaves FOO=1, because the later set clears the removal mark. Inherited
// entries without '=' are dropped.
std::vector<std::string> build_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> entries;
    std::map<std::string, std::size_t> index;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        index[entry.substr(0, eq)] = entries.size();
        entries.push_back(std::move(entry));
    }
    std::vector<bool> removed(entries.size(), false);
    for (const auto& change : changes) {
        auto found = index.find(change.name);
        if (!change.value) {
            if (found != index.end()) removed[found->second] = true;
            continue;
        }
        std::string entry = change.name + "=" + *change.value;
        if (found != index.end()) {
            entries[found->second] = std::move(entry);
            removed[found->second] = false;
        } else {
            index[change.name] = entries.size();
            entries.push_back(std::move(entry));
            removed.push_back(false);
        }
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!removed[i]) out.push_back(std::move(entries[i]));
    return out;
}

// Matches NAME followed by '=' exactly, so PATHX=... is never taken for PATH; the first match
// wins.
std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env)
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

// A bare name is looked up on the PATH the child will see, as a shell would.
Result<std::string> find_program(const std::string& program, const std::vector<std::string>& env) {
    // An empty name fails with ENOENT's text, as a missing program would.
    if (program.empty()) return make_error(errno_text(ENOENT));
    // A relative path means relative to us, not to the child's working directory.
    if (program.find('/') != std::string::npos) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(program, ec);
        // If the absolute path cannot be formed, the name is passed on unchanged.
        return ec ? program : absolute.string();
    }
    // A fixed default applies when the child's environment has no PATH.
    std::string path = env_lookup(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    // Using <= lets a trailing colon produce a final empty element.
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        // An empty PATH element, as in a::b or a leading colon, means the current directory.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st {};
        // Only regular files we may execute count, so a directory with the program's name is
        // skipped.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return make_error(errno_text(ENOENT));
}

// Closes any end still owned when a spawn step fails.
struct Pipe {
    int read = -1, write = -1;
    ~Pipe() { close_both(); }
    void close_both() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

Status open_pipe(Pipe& p) {
    int fds[2];
    // O_CLOEXEC keeps these ends out of other children. The dup2 actions give this child its own
    // copies at descriptors 1 and 2, which carry no such flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(errno_text(errno));
    p.read = fds[0];
    p.write = fds[1];
    // A larger buffer lets a fast writer run ahead of the reader without stalling; best effort.
    ::fcntl(p.read, F_SETPIPE_SZ, 1 << 20);
    return ok_status();
}

struct SpawnAttrs {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

// Held while environ is copied, so code taking the same lock cannot change it mid-copy.
std::mutex& environment_mutex() {
    static std::mutex m;
    return m;
}

Result<SpawnedProcess> spawn_process(const SpawnOptions& options) {
    std::vector<std::string> env;
    {
        std::lock_guard lock(environment_mutex());
        env = build_environment(options.env);
    }
    TRY(auto program, find_program(options.program, env));

    Pipe out, err;
    TRY_STATUS(open_pipe(out));
    TRY_STATUS(open_pipe(err));

    SpawnAttrs sa;
    // The child gets /dev/null as stdin and the pipes as stdout and stderr; closefrom then drops
    // every other descriptor above 2.
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&sa.actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&sa.actions, err.write, 2);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, options.cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

    sigset_t empty_mask, all_signals;
    sigemptyset(&empty_mask);
    sigfillset(&all_signals);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&sa.attr, 0);  // a group of its own, so a stop reaches its children too
    posix_spawnattr_setsigmask(&sa.attr, &empty_mask);
    // Signals ignored or blocked in this process start at their default, unblocked, in the child.
    posix_spawnattr_setsigdefault(&sa.attr, &all_signals);

    std::vector<char*> argv;
    // argv[0] is the name as given, while the resolved path is what gets executed.
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size());
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
    // posix_spawn returns the error number rather than setting errno.
    if (rc != 0) return make_error(errno_text(rc));
    ::close(out.write);
    ::close(err.write);
    // The parent drops its write ends right after the spawn, so the reader sees end-of-file once
    // the child and any descendants holding copies close theirs.
    out.write = err.write = -1;

    // The pidfd becomes readable when the child ends. A negative result leaves the reader polling
    // the child's state every 20 ms instead.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);

    auto shared = std::make_shared<ProcessShared>();
    shared->pid = pid;
    int out_fd = out.read, err_fd = err.read;
    out.read = err.read = -1;
    // The detached reader takes ownership of both read ends and the pidfd, and holds shared until
    // it has reaped the child.
    std::thread(run_process_reader, shared, out_fd, err_fd, pidfd).detach();
    return SpawnedProcess{ChildProcess(shared), ProcessEvents(shared)};
}

}  // namespace lanterna
