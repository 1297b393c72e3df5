// The shared inbox and the artifacts through the real program: uploads land inside the workspace's inbox and never
// replace a file, names of any script survive the round trip, and no caller name or planted link reaches outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/encoding.h"
#include "server_program/server_program.h"
#include "workspace/state.h"

namespace lanterna::testing {
namespace {

using namespace std::string_literals;

// Shared by form(), upload() and the hand-built requests below. No part body may contain a line
// that starts with "--" plus this value, or that line would end the part early.
const std::string kBoundary = "----LanternaTestBoundary7MA4YWxk";

// One form field as form() writes it. disposition_extra is pasted as given after the quoted name,
// so it can carry filename= and filename*= parameters, or stay empty to send a plain field.
struct FormPart {
    std::string name;
    std::string disposition_extra;  // e.g. "; filename=\"a.txt\""
    std::string body;
};

// Each part opens with "--" plus the boundary, a Content-Disposition line and a fixed octet-stream
// type, then a blank line, the body and CRLF. The closing "--boundary--" line ends the form. With
// no parts, the result is the closing line alone.
std::string form(const std::vector<FormPart>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"" + p.disposition_extra +
               "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.body + "\r\n";
    return out + "--" + kBoundary + "--\r\n";
}

// The filename is put between quotes without escaping, so a quote or backslash in it reaches the
// server as written.
FormPart file_part(const std::string& filename, const std::string& body) {
    return {"file", "; filename=\"" + filename + "\"", body};
}

// The name a client takes from Content-Disposition: filename*=UTF-8'' (decoded) before filename=.
std::string download_name(const std::string& disposition) {
    // 17 is the length of "filename*=UTF-8''". The escaped name runs from there to the end of the
    // string, which raw_header already cut at the line's CRLF.
    auto star = disposition.find("filename*=UTF-8''");
    if (star != std::string::npos) return percent_decode(disposition.substr(star + 17));
    auto plain = disposition.find("filename=\"");
    // A header with neither parameter gives an empty name.
    if (plain == std::string::npos) return "";
    // 10 is the length of `filename="`. The name stops at the next double quote, so this reading
    // suits only plain names with no quote inside.
    auto start = plain + 10;
    return disposition.substr(start, disposition.find('"', start) - start);
}

// Sends a request by hand and answers what came back until the server closed or `until` arrived (the test
// client rewrites percent escapes in header values, and cannot declare a length it does not send).
std::string raw_exchange(std::uint16_t port, const std::string& request, const std::string& until = "") {
    // Each call opens its own loopback connection, and every return after a successful socket()
    // closes it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    // recv fails once five seconds pass with no data, which ends the read loop even if the server
    // keeps the connection open and `until` never comes.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // send may write only part of what it is given, so this loops until all is out. With
    // MSG_NOSIGNAL, a server that closed early (for instance after answering 413 on the head)
    // makes send fail instead of raising SIGPIPE. The loop then stops, and whatever the server
    // answered is still read.
    for (std::size_t sent = 0; sent < request.size();) {
        auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    // With an empty `until`, reading goes on until close or timeout. Otherwise it stops at the
    // first read after which `until` appears anywhere in the answer. For example, "\r\n" stops
    // once the status line is in.
    while (until.empty() || answer.find(until) == std::string::npos) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The value of a header in a raw answer.
std::string raw_header(const std::string& answer, const std::string& name) {
    // Putting CRLF before the name matches only at the start of a header line, never in the status
    // line or inside another value. Only the first such header counts, and the name must match its
    // case exactly.
    auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // This skips CRLF, the name and ": " (2 + name + 2 bytes) to reach the value, which runs to
    // the next CRLF.
    at += name.size() + 4;
    return answer.substr(at, answer.find("\r\n", at) - at);
}

class FilesTest : public ServerProgramTest {
protected:
    // Each test gets its own workspace under root. The id comes from the normalized workspace path
    // and is what the URLs in upload() and get() name. outside/secret.txt sits beside ws, not in
    // it, as the target of links that tests plant. The server starts only after these exist.
    void SetUp() override {
        ServerProgramTest::SetUp();
        ws = root / "ws";
        inbox = ws / ".opencode/quillion/inbox";
        artifacts = ws / ".opencode/quillion/artifacts";
        std::filesystem::create_directories(ws);
        id = local_workspace_id(normalize_local_path(ws.string()));
        write_text(root / "outside/secret.txt", "secret");
        server = start({"--workspace", ws.string()});
        ASSERT_TRUE(server);
    }

    // The Content-Type names kBoundary, matching what form() wrote. Tests pass another token to
    // post as a different caller.
    httplib::Result upload(const std::vector<FormPart>& parts, const std::string& token = kClientToken) {
        return server->client().Post(("/workspace/" + id + "/inbox").c_str(), bearer(token), form(parts),
                                     ("multipart/form-data; boundary=" + kBoundary).c_str());
    }
    // `below` is appended after the workspace id as given, so tests hand in paths that are already
    // percent-escaped.
    httplib::Result get(const std::string& below) {
        return server->client().Get(("/workspace/" + id + "/" + below).c_str(), bearer(kClientToken));
    }

    std::filesystem::path ws, inbox, artifacts;
    std::string id;
    std::unique_ptr<RunningServer> server;
};

TEST_F(FilesTest, UploadsLandInTheInboxUnderTheirNameOrPathAndNeverReplaceAFile) {
    // Cases run in order against one server and share one inbox. So "same name again" meets the
    // hello.txt that the first case stored.
    struct Case {
        const char* name;
        std::vector<FormPart> parts;
        int status;
        std::string path;   // the answer's path on success
        std::string error;  // code + part of the message otherwise
    };
    const Case cases[] = {
        {"plain file", {file_part("hello.txt", "hi")}, 201, "hello.txt", ""},
        {"same name again", {file_part("hello.txt", "hi again")}, 201, "hello (1).txt", ""},
        {"subfolder path",
         {file_part("x.csv", "a,b"), {"path", "", "reports/2026/q1.csv"}},
         201,
         "reports/2026/q1.csv",
         ""},
        {"folder path takes the file's name",
         {{"path", "", " reports/ "}, file_part("x.pdf", "%PDF")},
         201,
         "reports/x.pdf",
         ""},
        {"client folders are dropped", {file_part("C:\\Users\\ana\\notes.txt", "n")}, 201, "notes.txt", ""},
        {"client parent folders too", {file_part("../../evil.txt", "e")}, 201, "evil.txt", ""},
        {"unicode name",
         {{"file", "; filename=\"__.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%20%C3%A9.pdf", "u"}},
         201,
         "报告 é.pdf",
         ""},
        {"empty file", {file_part("empty.bin", "")}, 201, "empty.bin", ""},
        {"no file part", {{"path", "", "a.txt"}}, 400, "", "invalid_request: file is required"},
        {"two files", {file_part("a", "1"), file_part("b", "2")}, 400, "", "invalid_request: send one `file`"},
        {"file without a name", {{"file", "", "x"}}, 400, "", "invalid_path: the file has no name"},
        {"parent path", {file_part("a.txt", "x"), {"path", "", "../escape.txt"}}, 400, "", "invalid_path: "},
        {"absolute path", {file_part("a.txt", "x"), {"path", "", "/etc/passwd"}}, 400, "", "invalid_path: "},
        {"path with NUL", {file_part("a.txt", "x"), {"path", "", "a\0b"s}}, 400, "", "invalid_path: "},
        {"path into a planted link",
         {file_part("a.txt", "x"), {"path", "", "out/a.txt"}},
         400,
         "",
         "invalid_path: \".opencode/quillion/inbox/out\" is a symbolic link"},
    };
    // The inbox is made before any upload so that "out" can be planted inside it as a link to the
    // folder holding secret.txt. The last case sends a path through that link.
    std::filesystem::create_directories(inbox);
    std::filesystem::create_symlink(root / "outside", inbox / "out");
    for (const auto& c : cases) {
        auto answer = upload(c.parts);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
        auto body = body_json(answer);
        // bytes is the size of the part named "file". That part comes first in most cases and
        // second where the path field leads.
        if (c.status == 201) {
            EXPECT_EQ(body,
                      (Json{{"ok", true},
                            {"path", c.path},
                            {"bytes", c.parts[0].name == "file" ? c.parts[0].body.size() : c.parts[1].body.size()}}))
                << c.name;
            const auto& sent = c.parts[0].name == "file" ? c.parts[0] : c.parts[1];
            EXPECT_EQ(read_text(inbox / c.path), sent.body) << c.name;
        } else {
            // A refusal's code and message are joined as "code: message", which must start with
            // c.error. So a case may give only "code: " when the message does not matter.
            std::string said = body.value("code", "") + ": " + body.value("message", "");
            // rfind(x, 0) returns 0 only when said begins with x.
            EXPECT_EQ(said.rfind(c.error, 0), 0u) << c.name << ": " << said;
        }
    }
    EXPECT_EQ(read_text(inbox / "hello.txt"), "hi") << "the first upload is kept";
    // None of the refused paths may have written a file through the planted link, in the workspace
    // root or above it.
    EXPECT_FALSE(std::filesystem::exists(root / "outside/a.txt"));
    EXPECT_FALSE(std::filesystem::exists(ws / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists(root / "escape.txt"));

    // Not a form at all.
    auto json =
        server->client().Post(("/workspace/" + id + "/inbox").c_str(), bearer(kClientToken), "{}", "application/json");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 400);
    // A body that is not multipart/form-data is refused with 400 and this sentence.
    EXPECT_EQ(body_json(json)["message"], "the body must be multipart/form-data");
}

TEST_F(FilesTest, OversizedUploadsAreRefused) {
    // Declared beyond the route's limit: refused on the head, before any byte of the body.
    auto refused = raw_exchange(
        server->port,
        "POST /workspace/" + id + "/inbox HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kClientToken +
            "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\nContent-Length: 60000000\r\n\r\n",
        "\r\n");
    // Only the head was sent, declaring 60000000 bytes. The status line, read up to its CRLF, must
    // already say 413.
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 413 Payload Too Large");

    // Within the body limit but one byte over the file limit, then exactly at it (sent by hand: the test client is
    // slow with bodies this size).
    auto post = [&](const std::string& name, std::size_t bytes) {
        // The part has no Content-Type line. Content-Length counts the part head, the file bytes
        // and the tail exactly, so the server reads the whole body before answering.
        std::string head =
            "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n";
        std::string tail = "\r\n--" + kBoundary + "--\r\n";
        std::string request = "POST /workspace/" + id +
                              "/inbox HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                              kClientToken + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                              "\r\nContent-Length: " + std::to_string(head.size() + bytes + tail.size()) + "\r\n\r\n";
        // One reservation up front keeps the roughly 50 MiB append from growing the string over
        // and over.
        request.reserve(request.size() + head.size() + bytes + tail.size());
        request += head;
        request.append(bytes, 'b');
        request += tail;
        // Connection: close with an empty `until` makes raw_exchange read until the server has
        // sent its whole answer and closed.
        auto answer = raw_exchange(server->port, request);
        // Gives the status line, a space, then the body after the first blank line, for example
        // "HTTP/1.1 201 Created {...}".
        return answer.substr(0, answer.find("\r\n")) + " " + answer.substr(answer.find("\r\n\r\n") + 4);
    };
    // 50 * 1024 * 1024 = 52428800, the number the refusal message and the 201 answer both carry.
    constexpr std::size_t kLimit = 50 * 1024 * 1024;
    EXPECT_EQ(
        post("big.bin", kLimit + 1),
        "HTTP/1.1 413 Payload Too Large "
        R"({"code":"payload_too_large","message":"the file is larger than the 52428800 bytes the inbox accepts"})");
    // The refused file leaves nothing in the inbox.
    EXPECT_FALSE(std::filesystem::exists(inbox / "big.bin"));
    // A file of exactly kLimit bytes is stored, so the limit is inclusive.
    EXPECT_EQ(post("exact.bin", kLimit), R"(HTTP/1.1 201 Created {"ok":true,"path":"exact.bin","bytes":52428800})");
    EXPECT_EQ(std::filesystem::file_size(inbox / "exact.bin"), kLimit);
}

TEST_F(FilesTest, TheInboxListsNewestFirstAndDownloadsUnderTheStoredName) {
    auto listed_empty = get("inbox");
    ASSERT_TRUE(listed_empty);
    EXPECT_EQ(listed_empty->status, 200);
    // Before any upload there is no inbox folder, and listing answers an empty items array, not
    // 404.
    EXPECT_EQ(body_json(listed_empty), (Json{{"items", Json::array()}})) << "no inbox folder yet";

    // Only filename* is sent. The stored name holds a double quote, a semicolon and a percent
    // sign, which the listing and the download must both carry through unchanged.
    ASSERT_EQ(upload({{"file", "; filename*=UTF-8''%E6%8A%A5%E5%91%8A%22%3B%25.pdf", "%PDF-1.7"}})->status, 201);
    ASSERT_EQ(upload({file_part("notes.md", "# notes"), {"path", "", "team/notes.md"}})->status, 201);
    // old.txt is written straight to disk, not uploaded. leak.txt and hop are links to a file and
    // a folder outside the workspace.
    write_text(inbox / "old.txt", "old");
    std::filesystem::create_symlink(root / "outside/secret.txt", inbox / "leak.txt");
    std::filesystem::create_symlink(root / "outside", inbox / "hop");
    auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(inbox / "old.txt", now - std::chrono::hours(48));
    std::filesystem::last_write_time(inbox / "team/notes.md", now - std::chrono::hours(1));
    std::filesystem::last_write_time(inbox / "报告\";%.pdf", now);

    auto listed = get("inbox");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200) << listed->body;
    auto items = body_json(listed)["items"];
    // The three entries are the pdf, team/notes.md and old.txt. Neither link, nothing behind hop,
    // and not the team folder itself is an item.
    ASSERT_EQ(items.size(), 3u) << "links are neither followed nor listed: " << listed->body;
    std::vector<std::string> keys;
    // The keys are compared as a sequence, so their order in the answer matters here, not just
    // their presence.
    for (const auto& [k, v] : items[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "bytes", "modifiedAt", "contentType"}));
    EXPECT_EQ(items[0]["path"], "报告\";%.pdf");
    EXPECT_EQ(items[0]["contentType"], "application/pdf");
    // 8 is the length of "%PDF-1.7".
    EXPECT_EQ(items[0]["bytes"], 8);
    EXPECT_EQ(items[1]["path"], "team/notes.md");
    EXPECT_EQ(items[1]["name"], "notes.md");
    EXPECT_EQ(items[1]["contentType"], "text/markdown; charset=utf-8");
    EXPECT_EQ(items[2]["path"], "old.txt");
    // modifiedAt is an integer, and the newest file carries the larger value.
    EXPECT_GT(items[0]["modifiedAt"].get<std::int64_t>(), items[2]["modifiedAt"].get<std::int64_t>());

    struct Case {
        const char* name;
        std::string below;  // raw path below the workspace
        int status;
        std::string content;  // the bytes on 200, the error code otherwise
        std::string filename;
    };
    // Each case hits the download route with `below` as written. team%2Fnotes.md reaches the same
    // file as team/notes.md, while escaped or plain "..", a leading slash, NUL, backslashes,
    // links, folders and a trailing slash are all refused with invalid_path.
    const Case cases[] = {
        {"encoded unicode name", "inbox/%E6%8A%A5%E5%91%8A%22%3B%25.pdf", 200, "%PDF-1.7", "报告\";%.pdf"},
        {"subfolder", "inbox/team/notes.md", 200, "# notes", "notes.md"},
        {"subfolder as one encoded value", "inbox/team%2Fnotes.md", 200, "# notes", "notes.md"},
        {"missing", "inbox/nothing.txt", 404, "not_found", ""},
        {"encoded traversal", "inbox/..%2F..%2F..%2F..%2Fetc%2Fpasswd", 400, "invalid_path", ""},
        {"traversal", "inbox/../../secret.txt", 400, "invalid_path", ""},
        {"absolute", "inbox/%2Fetc%2Fpasswd", 400, "invalid_path", ""},
        {"NUL", "inbox/old.txt%00.pdf", 400, "invalid_path", ""},
        {"backslash", "inbox/..%5C..%5Csecret.txt", 400, "invalid_path", ""},
        {"planted link to a file outside", "inbox/leak.txt", 400, "invalid_path", ""},
        {"planted link to a folder outside", "inbox/hop/secret.txt", 400, "invalid_path", ""},
        {"a folder", "inbox/team", 400, "invalid_path", ""},
        {"trailing slash", "inbox/team/", 400, "invalid_path", ""},
    };
    for (const auto& c : cases) {
        auto answer = get(c.below);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
        if (c.status != 200) {
            EXPECT_EQ(body_json(answer)["code"], c.content) << c.name << ": " << answer->body;
            continue;
        }
        EXPECT_EQ(answer->body, c.content) << c.name;
        // The same file is fetched again by hand so that Content-Disposition can be read exactly
        // as the server sent it.
        auto raw = raw_exchange(server->port, "GET /workspace/" + id + "/" + c.below +
                                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                  "Authorization: Bearer " +
                                                  kClientToken + "\r\n\r\n");
        auto disposition = raw_header(raw, "Content-Disposition");
        // Every successful download starts with attachment and a quoted filename parameter.
        EXPECT_EQ(disposition.rfind("attachment; filename=\"", 0), 0u) << disposition;
        // download_name takes filename* when present and the quoted name otherwise, and the result
        // must equal the stored name of the file.
        EXPECT_EQ(download_name(disposition), c.filename) << c.name << ": " << disposition;
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    // The pdf is fetched raw once more to check the exact Content-Type and both name parameters
    // together.
    auto pdf = raw_exchange(server->port, "GET /workspace/" + id +
                                              "/inbox/%E6%8A%A5%E5%91%8A%22%3B%25.pdf HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Connection: close\r\nAuthorization: Bearer " +
                                              kClientToken + "\r\n\r\n");
    EXPECT_EQ(raw_header(pdf, "Content-Type"), "application/pdf");
    // The filename* value is the same escaped text as the URL's last segment.
    EXPECT_EQ(raw_header(pdf, "Content-Disposition"),
              "attachment; filename=\"___;_.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%22%3B%25.pdf")
        << "the plain name is an ASCII stand-in with no quote or percent";
}

TEST_F(FilesTest, ArtifactsAreTheFilesOfTheArtifactsFolder) {
    auto none = get("artifacts");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 200);
    // With no artifacts folder, the listing is also an empty items array.
    EXPECT_EQ(body_json(none), (Json{{"items", Json::array()}}));

    // 131 and the prime 251 share no factor, so the bytes cycle through every value from 0 to 250,
    // zero included. Any truncated or altered byte in transfer would then break the equality
    // check.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    write_text(artifacts / "report.md", "# Report");
    write_text(artifacts / "charts/q1 chart.png", "\x89PNG");
    write_text(artifacts / "data/big.bin", big);
    // A link to a file outside, planted in the artifacts folder. It must be neither listed nor
    // served.
    std::filesystem::create_symlink(root / "outside/secret.txt", artifacts / "secret.txt");
    auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(artifacts / "report.md", now);
    std::filesystem::last_write_time(artifacts / "charts/q1 chart.png", now - std::chrono::minutes(5));
    std::filesystem::last_write_time(artifacts / "data/big.bin", now - std::chrono::minutes(10));

    auto listed = get("artifacts");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200);
    auto items = body_json(listed)["items"];
    // Three items: files in subfolders count, the link does not.
    ASSERT_EQ(items.size(), 3u) << listed->body;
    std::vector<std::string> keys;
    for (const auto& [k, v] : items[1].items()) keys.push_back(k);
    // Artifact items carry id and a path, unlike inbox items. items[1] is the charts file, five
    // minutes old, between the other two.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "bytes", "modifiedAt", "contentType"}));
    EXPECT_EQ(items[0]["id"], "report.md");
    EXPECT_EQ(items[1]["id"], "charts/q1 chart.png");
    EXPECT_EQ(items[1]["name"], "q1 chart.png");
    // id is relative to the artifacts folder, while path is relative to the workspace root.
    EXPECT_EQ(items[1]["path"], ".opencode/quillion/artifacts/charts/q1 chart.png");
    EXPECT_EQ(items[1]["contentType"], "image/png");
    // bytes gives the full size, 3145728 + 17 = 3145745.
    EXPECT_EQ(items[2]["bytes"], big.size());

    struct Case {
        std::string below;
        int status;
        std::string content;
    };
    // "..%2Finbox%2Fx" would climb from artifacts into the inbox. It is refused even though both
    // folders lie inside the workspace.
    const Case cases[] = {
        {"artifacts/report.md", 200, "# Report"},
        {"artifacts/charts%2Fq1%20chart.png", 200, "\x89PNG"},  // the id as one encoded value
        {"artifacts/data/big.bin", 200, big},                   // streamed
        {"artifacts/secret.txt", 400, "invalid_path"},
        {"artifacts/..%2Finbox%2Fx", 400, "invalid_path"},
        {"artifacts/none.md", 404, "not_found"},
    };
    for (const auto& c : cases) {
        auto answer = get(c.below);
        ASSERT_TRUE(answer) << c.below;
        EXPECT_EQ(answer->status, c.status) << c.below;
        if (c.status == 200) {
            // EXPECT_TRUE on == keeps a 3 MiB mismatch out of the failure text, which prints only
            // the received size.
            EXPECT_TRUE(answer->body == c.content) << c.below << ": " << answer->body.size() << " bytes";
        } else {
            EXPECT_EQ(body_json(answer)["code"], c.content) << c.below;
        }
    }
}

TEST_F(FilesTest, CollaboratorsAndTheMountUseTheSameInbox) {
    // A collaborator token is issued through /tokens, authorised by the host token in its own
    // header.
    auto issued =
        server->client().Post("/tokens", host_header(kHostToken), R"({"scope":"collaborator"})", "application/json");
    ASSERT_TRUE(issued);
    auto collaborator = body_json(issued)["token"].get<std::string>();
    // An upload with the collaborator token lands in the same inbox as uploads made with the
    // client token.
    auto sent = upload({file_part("from-ana.txt", "hello")}, collaborator);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 201) << sent->body;
    // The file uploaded under /workspace is read back under the /w/ prefix with the collaborator
    // token.
    auto mounted = server->client().Get(("/w/" + id + "/inbox/from-ana.txt").c_str(), bearer(collaborator));
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->status, 200);
    EXPECT_EQ(mounted->body, "hello");
    // A request with no Authorization header at all is refused with 401.
    auto anonymous = server->client().Get(("/workspace/" + id + "/inbox").c_str());
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);
}

}  // namespace
}  // namespace lanterna::testing
