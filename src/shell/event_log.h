#pragma once
// Test hook: with LANTERNA_EVENT_LOG=<file> every emitted native event is appended there as one JSON line
// {"event": NAME, "payload": PAYLOAD}. A new file is created with mode 0600.
namespace lanterna {

// Subscribes when the variable is set; returns the subscription token, or 0.
int install_event_log();

}  // namespace lanterna
