#pragma once
// Docker upkeep of the sandboxes: stop one host container, remove every container Lanterna may have left,
// and a throw-away probe start that collects diagnostics and cleans up after itself.
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "sandbox/detached_start.h"
#include "sandbox/docker_runner.h"

namespace lanterna {

// Name rules of `sandbox_stop`: trimmed, the host prefix, only [A-Za-z0-9._-]. The trimmed name or the refusal.
Result<std::string> validate_sandbox_container_name(const std::string& name);
// Lines that begin with one of Lanterna's container prefixes, trimmed, sorted, without duplicates.
std::vector<std::string> quillion_container_candidates(const std::string& docker_ps_output);

Result<Json> sandbox_stop(const std::string& container_name);
// Removes one sandbox host container (docker rm -f), with the name rules of `sandbox_stop`; a container that is
// already gone counts as removed.
Result<Json> sandbox_remove(const std::string& container_name);
Result<Json> sandbox_cleanup_quillion_containers();
Json sandbox_debug_probe(const DetachedStartLimits& limits = {});

}  // namespace lanterna
