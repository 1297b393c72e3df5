#pragma once
// The per-user install: ROOT/<version>/ holds one complete copy of the programs, ROOT/current is a relative
// symbolic link to the running version and ROOT/previous to the one before it (kept for one rollback).
// ~/.local/bin/lanterna points at ROOT/current/lanterna, so a switch is one atomic rename of `current`.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace lanterna::updater {

namespace fs = std::filesystem;

// The install root when `executable` runs from ROOT/<version>/lanterna beside a ROOT/current link.
std::optional<fs::path> install_root_of(const fs::path& executable);

// Unpacks a .tar.zst (or any tar libarchive reads) whose entries sit under one top folder into `dest` (created;
// must not exist). Only plain files, folders and relative links that stay inside are accepted.
Status unpack_archive(const fs::path& archive, const fs::path& dest);

// Every step of an install leaves a working copy behind: the new version is complete under its final name before
// `current` moves, and the move is a rename.
struct InstallPlan {
    fs::path root;
    fs::path archive;
    std::string version;
};

// Test seam: called with the name of each step just reached ("unpacked", "placed", "switched").
using StepHook = void (*)(const char* step);
void set_step_hook(StepHook hook);

// Unpacks, places ROOT/<version>, switches `current`, points `previous` at the old version and drops older ones.
// Answers the new version's folder.
Result<fs::path> install_version(const InstallPlan& plan);

// The version `current` points at, when it is one.
std::optional<std::string> current_version(const fs::path& root);

}  // namespace lanterna::updater
