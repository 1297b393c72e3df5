#pragma once
// The one native event sink: managers and watchers emit here; the shell (window, serve, invoke) forwards to the page.
#include <functional>
#include <string>

#include "core/json.h"

namespace lanterna {

using EventListener = std::function<void(const std::string& name, const Json& payload)>;

// Returns a token for `unsubscribe_events`. Listeners may be called from any thread.
int subscribe_events(EventListener listener);
void unsubscribe_events(int token);
void emit_event(const std::string& name, const Json& payload);

}  // namespace lanterna
