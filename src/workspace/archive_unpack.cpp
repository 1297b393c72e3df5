#include "workspace/archive_unpack.h"

#include <algorithm>
#include <system_error>

#include "core/files.h"
#include "workspace/archive_directory.h"
#include "workspace/archive_extract.h"
#include "workspace/archive_names.h"
#include "workspace/archive_reader.h"

namespace lanterna {
namespace {

std::string os_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Error unsafe_path() { return make_error("Archive contains an unsafe path"); }
Error missing_config() { return make_error("Archive is missing .opencode config"); }

Status require_empty_target(const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(target, ec)) return ok_status();
    fs::directory_iterator it(target, ec);
    if (ec) return make_error("Failed to read " + target.string() + ": " + os_text(ec));
    if (it != fs::directory_iterator()) return make_error("Target folder must be empty");
    return ok_status();
}

// Names are handed out as C strings further on; a NUL inside a stored name would hide what follows it.
// Answers the number of entries.
Result<std::size_t> check_stored_names(const fs::path& archive) {
    auto names = read_zip_entry_names(archive);
    if (!names.ok()) return make_error("Failed to read archive: " + names.error());
    bool has_nul = std::any_of(names->begin(), names->end(),
                               [](const std::string& n) { return n.find('\0') != std::string::npos; });
    if (has_nul) return unsafe_path();
    return names->size();
}

Status unpack_entries(ZipReader& reader, ExtractTarget& target) {
    for (;;) {
        TRY(auto name, reader.next_entry());
        if (!name) return ok_status();
        TRY_STATUS(reader.open_entry());
        switch (classify_import_entry(*name)) {
            case ImportEntryKind::Manifest:
            case ImportEntryKind::Skipped:
            case ImportEntryKind::Secret: continue;
            case ImportEntryKind::Unsafe: return unsafe_path();
            case ImportEntryKind::Directory: TRY_STATUS(target.create_folder(*name)); continue;
            case ImportEntryKind::File: {
                auto content = reader.read_entry();
                if (!content.ok()) return make_error("Failed to read archive entry: " + content.error());
                TRY_STATUS(target.write_file(*name, *content));
                continue;
            }
        }
    }
}

}  // namespace

Status unpack_config_archive(const std::string& archive_path, const std::string& target_dir) {
    fs::path target(target_dir);
    TRY_STATUS(require_empty_target(target));
    if (auto created = create_dirs(target); !created.ok())
        return make_error("Failed to create " + target_dir + ": " + created.error());

    auto reader = ZipReader::open_file(archive_path);
    if (!reader.ok()) return make_error("Failed to open " + archive_path + ": " + reader.error());
    TRY(auto entries, check_stored_names(archive_path));
    // The general reader does not recognise a ZIP file without entries; there is nothing to unpack anyway.
    if (entries == 0) return missing_config();
    if (auto read = (*reader)->read_directory(); !read.ok())
        return make_error("Failed to read archive: " + read.error());

    auto opened = ExtractTarget::open(target);
    if (!opened.ok()) return make_error("Failed to create " + target_dir + ": " + opened.error());
    TRY_STATUS(unpack_entries(**reader, *opened));

    std::error_code ec;
    if (!fs::exists(target / ".opencode", ec)) return missing_config();
    return ok_status();
}

}  // namespace lanterna
