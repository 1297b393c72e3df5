// The signed updater against a feed served on loopback, with a key pair made here: what it accepts, what it
// refuses, and that an install interrupted at any step leaves a copy that starts.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/crypto.h"
#include "core/encoding.h"
#include "maintenance/app_info.h"
#include "support/temp_env.h"
#include "updater/install_tree.h"
#include "updater/release.h"
#include "updater/updater.h"
#include "updater/verify.h"

namespace lanterna::updater {
namespace {

using lanterna::testing::read_text;
using lanterna::testing::write_text;

// A fresh Ed25519 key for each instance; the PEM public key is what Settings gets as the key to
// trust.
struct KeyPair {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    std::string public_pem;

    KeyPair() {
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key.get());
        char* data = nullptr;
        long n = BIO_get_mem_data(bio.get(), &data);
        public_pem.assign(data, std::size_t(n));
    }

    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // Ed25519 signatures are 64 bytes, so the buffer is sized up front.
        std::string sig(64, '\0');
        std::size_t len = sig.size();
        // The digest is null because Ed25519 signs the whole message in one pass, with no separate
        // hash step.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return sig;
    }
};

struct Entry {
    std::string name;
    std::string body;
    int mode = 0644;
    // When link is set, body and mode are not used.
    std::string link;  // a symbolic link when not empty
};

Entry file(std::string name, std::string body, int mode = 0644) {
    return Entry{std::move(name), std::move(body), mode, ""};
}
Entry symlink_to(std::string name, std::string target) { return Entry{std::move(name), "", 0, std::move(target)}; }

// A .tar.zst in memory.
std::string make_archive(const std::vector<Entry>& entries) {
    std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    archive_write_add_filter_zstd(a.get());
    archive_write_set_format_pax_restricted(a.get());
    // The archive is written into this fixed buffer of 1 << 22 bytes (4 MiB), and used reports how
    // many bytes it holds.
    std::vector<char> buffer(1 << 22);
    std::size_t used = 0;
    archive_write_open_memory(a.get(), buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        if (!e.link.empty()) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.link.c_str());
            // Links are stored with permissions 0777.
            archive_entry_set_perm(entry.get(), 0777);
        } else {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), e.mode);
            archive_entry_set_size(entry.get(), la_int64_t(e.body.size()));
        }
        archive_write_header(a.get(), entry.get());
        // Only regular files carry data; a link entry is its header alone.
        if (e.link.empty()) archive_write_data(a.get(), e.body.data(), e.body.size());
    }
    // Closing flushes the compressor's tail into the buffer, so used is final only after this.
    archive_write_close(a.get());
    return std::string(buffer.data(), used);
}

// The stand-in program of a version: prints its version, which is how a test sees which copy starts.
std::string release_archive(const std::string& version) {
    // Every entry sits under one top folder, the shape the install checks require, as the "two
    // tops" row below shows.
    std::string top = "lanterna-" + version + "-linux-test/";
    return make_archive({file(top + "lanterna", "#!/bin/sh\necho " + version + "\n", 0755),
                         file(top + "VERSION", version + "\n"),
                         file(top + "share/applications/lanterna.desktop", "[Desktop Entry]\n")});
}

// Runs the program through the shell with its output and errors combined and drops one trailing
// newline, so the output compares equal to a bare version string.
std::string run(const fs::path& program) {
    std::string out;
    FILE* pipe = ::popen(("'" + program.string() + "' 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code makes a missing folder list as empty, so a staging folder that is absent also
    // passes the emptiness checks.
    for (const auto& item : fs::directory_iterator(dir, ec)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The handlers read feed, served and cut_at at request time, so a test can change them after
// offer() and before the service fetches anything.
class UpdaterTest : public lanterna::testing::TempEnvTest {
public:  // the table rows below spoil the fixture's feed and archive directly
    void SetUp() override {
        TempEnvTest::SetUp();
        install_root = home / ".local" / "lib" / "lanterna";
        // Builds a per-user layout: the program of 1.0.0 in its own folder, and current as a
        // relative link to it.
        fs::create_directories(install_root / "1.0.0");
        write_text(install_root / "1.0.0" / "lanterna", "#!/bin/sh\necho 1.0.0\n");
        fs::permissions(install_root / "1.0.0" / "lanterna", fs::perms(0755));
        fs::create_directory_symlink("1.0.0", install_root / "current");
        // Bound before offer() runs, because the feed URLs need the port.
        port = server.bind_to_any_port("127.0.0.1");
        server.Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(feed.dump(), "application/json");
        });
        server.Get("/archive.tar.zst", [this](const httplib::Request&, httplib::Response& res) {
            if (cut_at) {
                // Announces the whole archive and closes the connection part way through.
                std::string body = served;
                std::size_t cut = cut_at;
                // The full size is announced, but the provider returns false once offset reaches
                // cut, which ends the connection early; with 1000 bytes and cut 500, the first
                // call writes bytes 0 to 499 and the next, at offset 500, fails.
                res.set_content_provider(body.size(), "application/octet-stream",
                                         [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset >= cut) return false;
                                             sink.write(body.data() + offset, cut - offset);
                                             return true;
                                         });
                return;
            }
            // Serves served, not archive, so a spoiled copy goes out while the feed keeps the
            // size, digest and signature of the true archive.
            res.set_content(served, "application/octet-stream");
        });
        // The loop that follows waits until the server is listening, so the first request of a
        // case does not race its start.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void TearDown() override {
        // The server stops before the base teardown deletes the folders.
        server.stop();
        if (thread.joinable()) thread.join();
        TempEnvTest::TearDown();
    }

    // The feed offers `version`, signed with `signer`, with the archive's true size and digest.
    void offer(const std::string& version, const KeyPair& signer) {
        // Resets served to the true archive; cut_at is left as it was.
        archive = release_archive(version);
        served = archive;
        feed = {{"version", version},
                {"date", "2026-12-01T00:00:00Z"},
                {"notes", "Fixes."},
                {"platforms",
                 {{"linux-test",
                   {{"url", "http://127.0.0.1:" + std::to_string(port) + "/archive.tar.zst"},
                    {"size", archive.size()},
                    {"sha256", sha256_hex(archive)},
                    {"signature", base64_encode(signer.sign(archive))}}}}}};
    }

    Service service() {
        Settings s;
        s.feed_url = "http://127.0.0.1:" + std::to_string(port) + "/feed.json";
        s.public_key_pem = keys.public_pem;
        s.platform = "linux-test";
        // The running version 1.0.0 matches the fixture's install, so only a newer offer counts as
        // an update.
        s.running_version = "1.0.0";
        s.root = install_root;
        return Service(s);
    }

    // A listing of a missing staging folder is empty, so this passes whether staging was removed
    // or emptied.
    void expect_untouched() {
        EXPECT_EQ(run(install_root / "current" / "lanterna"), "1.0.0");
        EXPECT_EQ(current_version(install_root), "1.0.0");
        EXPECT_FALSE(fs::exists(install_root / "2.0.0"));
        EXPECT_TRUE(listing(install_root / ".staging").empty()) << "staging keeps a partial download";
    }

    KeyPair keys;
    fs::path install_root;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    Json feed;
    std::string archive;
    std::string served;
    std::size_t cut_at = 0;
};

// The rows cover numeric rather than textual order (1.10.0 above 1.9.9), a pre-release ranking
// below its release, numeric identifiers ranking below alphanumeric ones, a longer pre-release
// ranking above its prefix, a leading v, and build metadata being ignored.
TEST(UpdaterVersions, OrderFollowsSemanticVersioning) {
    struct Row {
        const char* a;
        const char* b;
        int expected;  // sign of a <=> b
    } rows[] = {
        {"1.0.0", "1.0.0", 0},         {"1.0.1", "1.0.0", 1},
        {"0.12.0", "0.11.199", 1},     {"1.10.0", "1.9.9", 1},
        {"1.0.0-rc.1", "1.0.0", -1},   {"1.0.0-rc.2", "1.0.0-rc.10", -1},
        {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0-rc.1", "1.0.0-rc.1.1", -1},
        {"v2.0.0", "1.99.99", 1},      {"1.0.0+build.5", "1.0.0", 0},
    };
    for (const auto& row : rows) {
        auto a = parse_version(row.a), b = parse_version(row.b);
        ASSERT_TRUE(a && b) << row.a << " " << row.b;
        auto c = compare_versions(*a, *b);
        // Turns the ordering into -1, 0 or 1 to compare with the table.
        int sign = std::is_lt(c) ? -1 : std::is_gt(c) ? 1 : 0;
        EXPECT_EQ(sign, row.expected) << row.a << " vs " << row.b;
    }
    // Refused: missing or extra parts, leading zeros, non-numeric parts, empty pre-release
    // identifiers and path-like text.
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-a..b", "../1.0.0"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdaterFeed, MalformedEntriesAreRefusedByName) {
    Json good = {{"version", "2.0.0"},
                 {"platforms",
                  {{"linux-test",
                    {{"url", "https://example.invalid/a.tar.zst"},
                     {"size", 10},
                     {"sha256", std::string(64, 'a')},
                     {"signature", base64_encode(std::string(64, 's'))}}}}}};
    // The untouched feed must parse, so every failing row below is due to its single change.
    ASSERT_TRUE(parse_feed(good, "linux-test").ok());
    struct Row {
        const char* pointer;
        Json value;
        const char* error;
    } rows[] = {
        {"/version", "2.0", "no valid version"},
        {"/version", "2.0.0/../../x", "no valid version"},
        {"/platforms/linux-test/url", "file:///etc/passwd", "no http(s) url"},
        {"/platforms/linux-test/size", -1, "has no size"},
        {"/platforms/linux-test/size", 0, "has no size"},
        {"/platforms/linux-test/sha256", "abc", "has no sha256"},
        {"/platforms/linux-test/signature", base64_encode("short"), "no Ed25519 signature"},
        {"/platforms/linux-test/signature", "%%%", "no Ed25519 signature"},
    };
    for (const auto& row : rows) {
        Json feed = good;
        // Replaces the one field the pointer names and leaves the rest of the good feed as it is.
        feed[Json::json_pointer(row.pointer)] = row.value;
        auto r = parse_feed(feed, "linux-test");
        ASSERT_FALSE(r.ok()) << row.pointer;
        EXPECT_NE(r.error().find(row.error), std::string::npos) << r.error();
    }
    // A platform the feed lacks fails with this exact message.
    auto other = parse_feed(good, "linux-riscv64");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "The update feed offers nothing for linux-riscv64");
}

TEST_F(UpdaterTest, FoundDownloadedWithProgressInstalledAndTheNewVersionRuns) {
    offer("2.0.0", keys);
    auto svc = service();
    auto found = svc.check(std::chrono::milliseconds(8000));
    ASSERT_TRUE(found.ok()) << found.error();
    // check reports only the version, date and notes, not the platform's download fields.
    EXPECT_EQ(*found, (Json{{"version", "2.0.0"}, {"date", "2026-12-01T00:00:00Z"}, {"notes", "Fixes."}}));

    std::vector<Json> events;
    auto st = svc.download([&](const Json& e) { events.push_back(e); });
    ASSERT_TRUE(st.ok()) << st.error();
    // At least Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], archive.size());
    EXPECT_EQ(events.back()["event"], "Finished");
    std::uint64_t total = 0;
    for (const auto& e : events)
        if (e["event"] == "Progress") total += e["data"]["chunkLength"].get<std::uint64_t>();
    // The Progress chunk lengths must add up to exactly the archive's size.
    EXPECT_EQ(total, archive.size());

    auto program = svc.install();
    ASSERT_TRUE(program.ok()) << program.error();
    EXPECT_EQ(*program, install_root / "2.0.0" / "lanterna");
    EXPECT_EQ(run(install_root / "current" / "lanterna"), "2.0.0");
    EXPECT_EQ(fs::read_symlink(install_root / "current"), "2.0.0");
    EXPECT_EQ(fs::read_symlink(install_root / "previous"), "1.0.0");
    EXPECT_EQ(run(install_root / "previous" / "lanterna"), "1.0.0") << "the previous version stays for a rollback";
    // Maps the path of a version's own program to the program under current.
    EXPECT_EQ(restart_program(install_root / "1.0.0" / "lanterna"), install_root / "current" / "lanterna");
    EXPECT_FALSE(fs::exists(install_root / ".staging"));
}

TEST_F(UpdaterTest, OnlyANewerVersionIsAnUpdate) {
    // The same version, an older one and a pre-release of the same version are none of them newer,
    // so check finds nothing and download refuses.
    for (const char* version : {"1.0.0", "0.9.9", "1.0.0-rc.1"}) {
        offer(version, keys);
        auto svc = service();
        auto found = svc.check(std::chrono::milliseconds(8000));
        ASSERT_TRUE(found.ok()) << found.error();
        EXPECT_TRUE(found->is_null()) << version;
        auto st = svc.download([](const Json&) {});
        EXPECT_FALSE(st.ok()) << version;
    }
    EXPECT_EQ(current_version(install_root), "1.0.0");
}

TEST_F(UpdaterTest, BadDownloadsAreRefusedAndNothingIsReplaced) {
    KeyPair stranger;
    struct Row {
        const char* name;
        std::function<void(UpdaterTest&)> spoil;
        const char* error;
    } rows[] = {
        {"tampered archive", [](UpdaterTest& t) { t.served[t.served.size() / 2] ^= 0x5a; },
         "does not match the SHA-256 digest"},
        {"wrong signature",
         [&](UpdaterTest& t) {
             // Signed by another key over the true archive, so size and digest still match and
             // only the signature check can fail.
             t.feed["platforms"]["linux-test"]["signature"] = base64_encode(stranger.sign(t.archive));
         },
         "is not signed by Lanterna's update key"},
        {"truncated download", [](UpdaterTest& t) { t.cut_at = t.archive.size() / 2; },
         "Failed to download the update"},
        {"feed announces fewer bytes",
         [](UpdaterTest& t) { t.feed["platforms"]["linux-test"]["size"] = t.archive.size() - 1; }, "larger than the"},
        {"feed announces more bytes",
         [](UpdaterTest& t) { t.feed["platforms"]["linux-test"]["size"] = t.archive.size() + 1; },
         "the feed announced"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        offer("2.0.0", keys);
        // offer() does not reset cut_at, so the truncation row would otherwise carry into the rows
        // after it.
        cut_at = 0;
        row.spoil(*this);
        auto svc = service();
        // Every spoiled feed still passes check; each failure must come from the download.
        ASSERT_TRUE(svc.check(std::chrono::milliseconds(8000)).ok());
        auto st = svc.download([](const Json&) {});
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().find(row.error), std::string::npos) << st.error();
        auto installed = svc.install();
        ASSERT_FALSE(installed.ok());
        // A failed download leaves nothing for install to use.
        EXPECT_EQ(installed.error(), "No downloaded update to install");
        expect_untouched();
    }
}

// Calls install_version on an archive on disk, without a feed or signature, so only the checks on
// the archive's contents are exercised.
TEST_F(UpdaterTest, ArchivesThatReachOutsideTheirFolderAreRefused) {
    struct Row {
        const char* name;
        std::vector<Entry> entries;
        const char* error;
    } rows[] = {
        {"dot-dot", {file("top/lanterna", "x", 0755), file("top/../../evil", "x")}, "outside its folder"},
        {"two tops", {file("top/lanterna", "x", 0755), file("other/file", "x")}, "more than one top folder"},
        {"link out", {file("top/lanterna", "x", 0755), symlink_to("top/l", "../../../etc")}, "link leaving its folder"},
        {"absolute link",
         {file("top/lanterna", "x", 0755), symlink_to("top/l", "/etc/passwd")},
         "link leaving its folder"},
        {"no program", {file("top/readme", "x")}, "holds no lanterna program"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path path = root / "a.tar.zst";
        write_text(path, make_archive(row.entries));
        auto st = install_version({install_root, path, "2.0.0"});
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().find(row.error), std::string::npos) << st.error();
        // No entry may land outside the folders the install uses.
        EXPECT_FALSE(fs::exists(root / "evil"));
        expect_untouched();
    }
}

// Installed as the step hook; it sends SIGKILL to this process when the step's name equals
// UPDATER_TEST_KILL_AT, so no cleanup code runs.
void kill_self(const char* step) {
    const char* at = std::getenv("UPDATER_TEST_KILL_AT");
    if (at && std::string(at) == step) ::kill(::getpid(), SIGKILL);
}

TEST_F(UpdaterTest, KilledAtEveryInstallStepLeavesAWorkingInstall) {
    offer("2.0.0", keys);
    fs::path staged = root / "2.0.0.tar.zst";
    // The archive is staged on disk so every row and every retry installs the same bytes.
    write_text(staged, archive);
    // After the download nothing is installed yet; after the switch the new version is complete.
    struct Row {
        const char* step;
        const char* runs;
    } rows[] = {{"download", "1.0.0"}, {"unpacked", "1.0.0"}, {"placed", "1.0.0"}, {"switched", "2.0.0"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        // Each row starts again from a fresh 1.0.0 install.
        fs::remove_all(install_root);
        fs::create_directories(install_root / "1.0.0");
        write_text(install_root / "1.0.0" / "lanterna", "#!/bin/sh\necho 1.0.0\n");
        fs::permissions(install_root / "1.0.0" / "lanterna", fs::perms(0755));
        fs::create_directory_symlink("1.0.0", install_root / "current");
        // No fork is needed here: a killed download is simulated by leaving a partial file in
        // staging.
        if (std::string(row.step) == "download") {
            // A download cut off by the kill leaves only a part file in staging.
            fs::create_directories(install_root / ".staging");
            write_text(install_root / ".staging" / "2.0.0.download-0000", archive.substr(0, 100));
        } else {
            // Forked so the SIGKILL ends only the child, and the variable and hook are set in the
            // child alone.
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::setenv("UPDATER_TEST_KILL_AT", row.step, 1);
                set_step_hook(&kill_self);
                (void)install_version({install_root, staged, "2.0.0"});
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            // If the child reached _exit instead, the hook never fired and the row fails here.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed";
        }
        EXPECT_EQ(run(install_root / "current" / "lanterna"), row.runs);
        // The next attempt finishes the job from whatever was left.
        auto again = install_version({install_root, staged, "2.0.0"});
        // Once the switch happened, 2.0.0 is already current, so the retry reports it as
        // installed; in every other row the retry installs it.
        if (std::string(row.runs) == "2.0.0") {
            ASSERT_FALSE(again.ok());
            EXPECT_EQ(again.error(), "Version 2.0.0 is already installed");
        } else {
            ASSERT_TRUE(again.ok()) << again.error();
        }
        EXPECT_EQ(run(install_root / "current" / "lanterna"), "2.0.0");
        // Whatever the kill left in staging must be gone after the retry.
        EXPECT_TRUE(listing(install_root / ".staging").empty());
    }
}

TEST_F(UpdaterTest, EnvironmentSaysWhichCopiesCanUpdateThemselves) {
    auto env = [](const fs::path& exe) { return updater_environment_for(exe); };
    auto user = env(install_root / "1.0.0" / "lanterna");
    EXPECT_EQ(user["supported"], true) << user;
    EXPECT_TRUE(user["reason"].is_null());

    // A copy under /usr/lib is refused with the package manager message.
    auto system = env("/usr/lib/lanterna/lanterna");
    EXPECT_EQ(system["supported"], false);
    EXPECT_EQ(
        system["reason"],
        "Lanterna was installed by the system package manager. Updates come through it (apt), not from Lanterna.");

    // A copy outside the per-user install root, such as a build folder, is refused.
    auto build_folder = env(root / "build" / "lanterna");
    EXPECT_EQ(build_folder["supported"], false);
    EXPECT_NE(build_folder["reason"].get<std::string>().find("per-user install"), std::string::npos);

    // Root can write whatever the permissions say, so the read-only case only works for an
    // ordinary user.
    if (::geteuid() == 0) return;  // root may write anywhere; the read-only case needs an ordinary user
    fs::permissions(install_root, fs::perms(0555));
    auto locked = env(install_root / "1.0.0" / "lanterna");
    // Permissions are restored right after the query, before any expectation can end the case.
    fs::permissions(install_root, fs::perms(0755));
    EXPECT_EQ(locked["supported"], false);
    EXPECT_NE(locked["reason"].get<std::string>().find("cannot write to"), std::string::npos);
}

}  // namespace
}  // namespace lanterna::updater
