// What a launch hands to other processes: the single-instance folder only when it is ours alone, and
// detached helpers (xdg-open) without our open descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/single_instance.h"
#include "platform/spawn_detached.h"
#include "support/temp_env.h"

namespace lanterna {
namespace {

using testing::TempEnvTest;
namespace fs = std::filesystem;

class LaunchIsolation : public TempEnvTest {};

TEST_F(LaunchIsolation, SocketFolderMustBeOursAndPrivate) {
    auto fresh = (root / "fresh").string();
    auto made = private_socket_dir(fresh);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(private_socket_dir(fresh).ok());  // ours already: accepted again

    auto open_dir = (root / "open").string();
    ::mkdir(open_dir.c_str(), 0700);
    ::chmod(open_dir.c_str(), 0777);
    auto refused = private_socket_dir(open_dir);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("open to other users"), std::string::npos) << refused.error();

    auto link = (root / "link").string();
    fs::create_directory_symlink(fresh, link);
    auto link_refused = private_socket_dir(link);
    ASSERT_FALSE(link_refused.ok());
    EXPECT_NE(link_refused.error().find("symbolic link"), std::string::npos) << link_refused.error();

    auto file = (root / "file").string();
    testing::write_text(file, "x");
    EXPECT_FALSE(private_socket_dir(file).ok());

    // Another user's folder can only be made as root; when we are root, lend it to nobody.
    if (::getuid() == 0) {
        auto theirs = (root / "theirs").string();
        ::mkdir(theirs.c_str(), 0700);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        auto foreign = private_socket_dir(theirs);
        ASSERT_FALSE(foreign.ok());
        EXPECT_NE(foreign.error().find("belongs to another user"), std::string::npos) << foreign.error();
    }
}

TEST_F(LaunchIsolation, RefusedFolderMeansNoHandOver) {
    // Without a runtime folder the fallback lives under /tmp; a folder there that is not private is refused.
    set_env("XDG_RUNTIME_DIR", (root / "run").string());
    fs::create_directories(root / "run" / "lanterna");
    ::chmod((root / "run" / "lanterna").c_str(), 0755);
    EXPECT_EQ(instance_socket_path(), "");
    EXPECT_FALSE(hand_to_running_instance("", LaunchMessage{{"lanterna"}, "/"}));
    EXPECT_EQ(listen_as_instance(""), -1);
    ::chmod((root / "run" / "lanterna").c_str(), 0700);
    EXPECT_EQ(instance_socket_path(), (root / "run" / "lanterna" / "instance.sock").string());
}

TEST_F(LaunchIsolation, HandOverReachesOurListener) {
    set_env("XDG_RUNTIME_DIR", root.string());
    auto path = instance_socket_path();
    ASSERT_FALSE(path.empty());
    int fd = listen_as_instance(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(hand_to_running_instance(path, LaunchMessage{{"lanterna", "lanterna://auth-callback?code=1"}, "/w"}));
    std::optional<LaunchMessage> got;
    for (int i = 0; i < 100 && !got; ++i) {
        got = accept_launch(fd);
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->argv.back(), "lanterna://auth-callback?code=1");
    EXPECT_EQ(got->cwd, "/w");
}

TEST_F(LaunchIsolation, DetachedChildInheritsNoDescriptorAboveTwo) {
    // A descriptor without close-on-exec, as a library might leave one.
    int opened = ::open("/dev/null", O_RDONLY);
    int leaked = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);
    ASSERT_GE(leaked, 50);
    auto out = root / "fds";
    ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", "ls /proc/self/fd > '" + out.string() + "'"}).ok());
    std::string listed;
    for (int i = 0; i < 200 && listed.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fs::exists(out)) listed = testing::read_text(out);
    }
    ::close(leaked);
    ASSERT_FALSE(listed.empty());
    // `ls` itself holds one descriptor for the listing it reads (and the redirect is its 1).
    std::istringstream lines(listed);
    std::vector<int> fds;
    for (std::string line; std::getline(lines, line);) fds.push_back(std::stoi(line));
    for (int fd : fds) EXPECT_TRUE(fd <= 3) << "inherited descriptor " << fd << " in\n" << listed;
}

}  // namespace
}  // namespace lanterna
