// The updater against its peers, in one run: download throughput against `curl` fetching the same archive from
// the same local server (ratio ours/curl, target >= 0.9), and verify + unpack + switch against `tar -x` of the same
// archive alone (ratio ours/tar, target <= 1.3). The updater keeps no timer after its check, so its idle cost is nil.
// Run: build-<x>/bench_updater [--mb N]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "paths/paths.h"
#include "updater/install_tree.h"
#include "updater/updater.h"
#include "updater/verify.h"

using namespace lanterna;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time on the monotonic clock, as fractional seconds.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns std::system's raw status; callers here either compare it with zero or ignore it.
int sh(const std::string& command) { return std::system(command.c_str()); }

// Runs f the given number of times and keeps the fastest wall time, so a one-off disk or network
// stall does not count; with zero runs it returns the 1e9 starting value.
template <typename F>
double best_of(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int mb = 64;
    // The loop stops one short of argc so argv[i + 1] always exists; if "--mb" appears twice, the
    // last one wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--mb") == 0) mb = std::atoi(argv[i + 1]);
    // The random suffix keeps separate runs apart; everything created below lives under root and
    // is removed at the end.
    fs::path root = fs::temp_directory_path() / ("lanterna-bench-updater-" + random_hex(8));
    fs::path served = root / "served";
    fs::create_directories(served);
    // Incompressible content, so the archive is as large as the tree and the transfer is what is measured.
    fs::path tree = root / "tree" / "lanterna-9.0.0-linux-bench";
    fs::create_directories(tree);
    // One shell command builds the fixture: N MiB of random bytes, a small executable script that
    // prints 9.0.0, and a zstd tar with a single top folder. Any failed step ends the run with
    // status 1.
    if (sh("head -c " + std::to_string(mb) + "M /dev/urandom > '" + (tree / "payload").string() +
           "' && printf '#!/bin/sh\\necho 9.0.0\\n' > '" + (tree / "lanterna").string() + "' && chmod 755 '" +
           (tree / "lanterna").string() + "' && tar -C '" + (root / "tree").string() + "' --zstd -cf '" +
           (served / "a.tar.zst").string() + "' lanterna-9.0.0-linux-bench") != 0)
        return 1;
    // The whole archive is held in memory: it is signed, hashed and sized for the feed, and later
    // copied to the staged path.
    std::string archive = read_file(served / "a.tar.zst").value();

    // A fresh Ed25519 key for each run; its public half goes to the updater as PEM, and its
    // private half signs the archive bytes.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* pem = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the PEM is copied into a string while
    // bio is still alive.
    long pem_len = BIO_get_mem_data(bio.get(), &pem);
    std::string public_pem(pem, std::size_t(pem_len));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 signatures are 64 bytes, and Ed25519 needs the one-shot EVP_DigestSign with no
    // message digest set, hence the null md in the init call.
    std::string sig(64, '\0');
    std::size_t sig_len = sig.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                   reinterpret_cast<const unsigned char*>(archive.data()), archive.size());

    int port = int(free_port().value());
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // A single entry for "linux-bench", carrying the URL, byte size, SHA-256 hex and Base64
    // signature that the updater is given to check.
    Json feed = {{"version", "9.0.0"},
                 {"platforms",
                  {{"linux-bench",
                    {{"url", base + "/a.tar.zst"},
                     {"size", archive.size()},
                     {"sha256", sha256_hex(archive)},
                     {"signature", base64_encode(sig)}}}}}};
    (void)write_file(served / "feed.json", feed.dump());

    // The child becomes Python's http.server, serving the "served" folder on loopback with its
    // output silenced; it exits with 127 if exec fails.
    pid_t server = fork();
    if (server == 0) {
        ::freopen("/dev/null", "w", stderr);
        ::freopen("/dev/null", "w", stdout);
        execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
               "--directory", served.c_str(), (char*)nullptr);
        _exit(127);
    }
    // Polls the feed up to 100 times, 100 ms apart (about 10 s), until the server answers; the run
    // goes on either way.
    for (int i = 0; i < 100 && sh("curl -sf -o /dev/null " + base + "/feed.json") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    fs::path install_root = root / "install";
    // Resets the install root to a single 1.0.0 folder, with "current" as a relative symlink to
    // it, so every timed run starts from the same state.
    auto fresh_install = [&] {
        fs::remove_all(install_root);
        fs::create_directories(install_root / "1.0.0");
        (void)write_file(install_root / "1.0.0" / "lanterna", "#!/bin/sh\necho 1.0.0\n");
        fs::create_directory_symlink("1.0.0", install_root / "current");
    };
    // These settings match what fresh_install builds: version 1.0.0 running on "linux-bench",
    // while the feed offers 9.0.0.
    updater::Settings settings;
    settings.feed_url = base + "/feed.json";
    settings.public_key_pem = public_pem;
    settings.platform = "linux-bench";
    settings.running_version = "1.0.0";
    settings.root = install_root;

    // Baseline: curl fetching the same archive to a file, best of 3.
    double curl_s =
        best_of(3, [&] { sh("curl -sf -o '" + (root / "curl.out").string() + "' " + base + "/a.tar.zst"); });
    // Each timed run also resets the install and constructs a Service, so it covers more than the
    // transfer. The check gets 8 s, and any failure aborts the whole benchmark.
    double ours_s = best_of(3, [&] {
        fresh_install();
        updater::Service service(settings);
        if (!service.check(std::chrono::milliseconds(8000)).ok()) std::abort();
        if (!service.download([](const Json&) {}).ok()) std::abort();
    });
    // The download figure above includes its verification; measured on its own below as well.
    fs::path staged = root / "staged.tar.zst";
    (void)write_file(staged, archive);
    // The staged copy lives outside install_root, so fresh_install leaves it alone. The tar
    // baseline unpacks into an emptied folder each run, and its exit status is ignored.
    double tar_s = best_of(3, [&] {
        fs::remove_all(root / "tar-out");
        fs::create_directories(root / "tar-out");
        sh("tar --zstd -xf '" + staged.string() + "' -C '" + (root / "tar-out").string() + "'");
    });
    // Same size and hash as the feed, but the raw 64-byte signature rather than its Base64 text.
    updater::Release release;
    release.version = "9.0.0";
    release.size = archive.size();
    release.sha256 = sha256_hex(archive);
    release.signature = sig;
    // Verification plus install_version from the staged file onto a fresh 1.0.0 install, with no
    // network involved.
    double install_s = best_of(3, [&] {
        fresh_install();
        if (!updater::verify_archive(staged, release, public_pem).ok()) std::abort();
        if (!updater::install_version({install_root, staged, "9.0.0"}).ok()) std::abort();
    });

    // Stops and reaps the server before deleting the folder it serves.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    fs::remove_all(root);
    // Throughput is archive size over the best time. The ours/curl ratio is curl_s / ours_s, so
    // higher means the updater is faster: 0.45 s against 0.50 s gives 0.90.
    double mib = double(archive.size()) / (1024.0 * 1024.0);
    std::printf("archive                  %.1f MiB\n", mib);
    std::printf("download  curl           %.1f MiB/s\n", mib / curl_s);
    std::printf("download  updater        %.1f MiB/s (check + download + verify)\n", mib / ours_s);
    std::printf("download  ratio ours/curl %.2f (target >= 0.9)\n", curl_s / ours_s);
    std::printf("install   tar -x         %.3f s\n", tar_s);
    std::printf("install   verify+unpack+switch %.3f s\n", install_s);
    // This ratio runs the other way, ours over tar, so lower is better: 0.26 s against 0.20 s
    // gives 1.30.
    std::printf("install   ratio ours/tar %.2f (target <= 1.3)\n", install_s / tar_s);
    // Fixed text, not a measurement.
    std::printf("idle      timers after the check: 0 (the updater only works when asked)\n");
    return 0;
}
