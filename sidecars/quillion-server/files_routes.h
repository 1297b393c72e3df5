#pragma once
// Where the shared inbox and the artifacts live in a workspace, and how large an upload may be.
#include <cstdint>
#include <string_view>

namespace lanterna::server_program {

// Uploads land here; the interface links them as ".opencode/quillion/inbox/{path}".
inline constexpr std::string_view kInboxFolder = ".opencode/quillion/inbox";
// What the agent produced for the person.
inline constexpr std::string_view kArtifactsFolder = ".opencode/quillion/artifacts";

inline constexpr std::uint64_t kInboxMaxFileBytes = 50ull * 1024 * 1024;
// The file plus the form's own boundaries and headers.
inline constexpr std::uint64_t kInboxMaxUploadBody = kInboxMaxFileBytes + 64 * 1024;

}  // namespace lanterna::server_program
