#pragma once
// POST blueprint/sessions/materialize: the workspace's template sessions made into engine sessions, once each.
#include "net/http_server.h"
#include "quillion-server/routes.h"

namespace lanterna::server_program {

// {created: [{templateId, sessionId, title}], existing: [...], openSessionId}
net::Response materialize_template_sessions(WorkspaceCall& call);

}  // namespace lanterna::server_program
