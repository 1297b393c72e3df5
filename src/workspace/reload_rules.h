#pragma once
// Which changed files call for an engine reload, and why.
#include <optional>
#include <string>
#include <string_view>

#include "platform/watcher.h"

namespace lanterna {

// "skills", "agents", "commands", "plugins" or "config"; none when the path does not matter.
std::optional<std::string> reload_reason(std::string_view path);

// Creation, removal and content, unspecified or rename modifications count; metadata and access do not.
bool is_reload_event_kind(platform::FileEventKind kind);

}  // namespace lanterna
