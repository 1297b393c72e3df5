#pragma once
// The seven skill commands. Expected refusals come back inside the ExecResult; file-system failures are errors.
#include <optional>
#include <string>
#include <vector>

#include "content/exec_result.h"
#include "core/json.h"
#include "core/result.h"

namespace lanterna {

struct SkillRecord {
    std::string name;
    std::string path;
    std::optional<std::string> description;
    std::optional<std::string> trigger;
};
// Keys `name`, `path`, `description`, `trigger`.
Json skill_record_json(const SkillRecord& record);

struct SkillFile {
    std::string path;
    std::string content;
};
Json skill_file_json(const SkillFile& file);

struct SkillBundleFile {
    std::string path;
    std::string content;
};
// The reason is the decoder's ("missing field `content`").
Result<SkillBundleFile> skill_bundle_file_from_json(const Json& value);

Result<std::vector<SkillRecord>> list_local_skills(const std::string& project_dir);
Result<SkillFile> read_local_skill(const std::string& project_dir, const std::string& name);
Result<ExecResult> write_local_skill(const std::string& project_dir, const std::string& name,
                                     const std::string& content);
Result<ExecResult> uninstall_skill(const std::string& project_dir, const std::string& name);
Result<ExecResult> import_skill(const std::string& project_dir, const std::string& source_dir, bool overwrite);
Result<ExecResult> install_skill_template(const std::string& project_dir, const std::string& name,
                                          const std::string& content, bool overwrite, const std::string& scope);
Result<ExecResult> install_skill_bundle(const std::string& project_dir, const std::string& name,
                                        const std::vector<SkillBundleFile>& files, bool overwrite,
                                        const std::string& scope);

// The last component of the source folder, as a skill name; none for "", "/", "..".
std::optional<std::string> infer_skill_name(const std::string& source_dir);

// Copies folders and regular files (contents and permissions); links and special files are skipped.
Status copy_dir(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace lanterna
