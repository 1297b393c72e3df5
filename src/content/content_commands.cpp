// The engine-content family: configuration files, MCP sign-in, slash commands and skills.
#include "commands/families.h"
#include "content/engine_config.h"
#include "content/mcp_auth.h"
#include "content/skill_commands.h"
#include "content/slash_commands.h"

namespace lanterna {
namespace {

// Every file-operation command answers with the same four-key object.
Json exec_json(const ExecResult& result) { return exec_result_json(result); }

// All of these use the default Sync dispatch, so each body runs on the caller's thread. Each reads
// its keys in order with TRY, so the first missing or bad key ends the command and later keys are
// never checked.
void register_config_commands(Registry& r) {
    r.add("read_opencode_config", [](const CommandContext& c) -> Result<Json> {
        TRY(auto scope, c.args.string("scope"));
        TRY(auto project_dir, c.args.string("projectDir"));
        // A missing configuration file is not an error; the answer has exists set to false and no
        // content.
        TRY(auto file, read_opencode_config(scope, project_dir));
        return opencode_config_file_json(file);
    });
    r.add("write_opencode_config", [](const CommandContext& c) -> Result<Json> {
        TRY(auto scope, c.args.string("scope"));
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto content, c.args.string("content"));
        TRY(auto result, write_opencode_config(scope, project_dir, content));
        return exec_json(result);
    });
    r.add("opencode_mcp_auth", [](const CommandContext& c) -> Result<Json> {
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto server_name, c.args.string("serverName"));
        // Uses the sources installed at the moment of the call, copied out under their lock.
        TRY(auto result, opencode_mcp_auth(project_dir, server_name, mcp_auth_sources()));
        return exec_json(result);
    });
}

void register_slash_commands(Registry& r) {
    r.add("opencode_command_list", [](const CommandContext& c) -> Result<Json> {
        TRY(auto scope, c.args.string("scope"));
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto names, opencode_command_list(scope, project_dir));
        // The list of names becomes a JSON array as is.
        return Json(names);
    });
    r.add("opencode_command_write", [](const CommandContext& c) -> Result<Json> {
        TRY(auto scope, c.args.string("scope"));
        TRY(auto project_dir, c.args.string("projectDir"));
        // value accepts any JSON under the key. The command's shape is checked by
        // opencode_command_from_json, whose failure is reworded as an invalid "command" argument.
        TRY(auto value, c.args.value("command"));
        auto command = opencode_command_from_json(value);
        if (!command.ok()) return c.args.invalid("command", command.error());
        TRY(auto result, opencode_command_write(scope, project_dir, *command));
        return exec_json(result);
    });
    r.add("opencode_command_delete", [](const CommandContext& c) -> Result<Json> {
        TRY(auto scope, c.args.string("scope"));
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto name, c.args.string("name"));
        TRY(auto result, opencode_command_delete(scope, project_dir, name));
        return exec_json(result);
    });
}

void register_skill_commands(Registry& r) {
    r.add("import_skill", [](const CommandContext& c) -> Result<Json> {
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto source_dir, c.args.string("sourceDir"));
        // overwrite is required; an absent flag is an error rather than false.
        TRY(auto overwrite, c.args.boolean("overwrite"));
        TRY(auto result, import_skill(project_dir, source_dir, overwrite));
        return exec_json(result);
    });
    r.add("install_skill_bundle", [](const CommandContext& c) -> Result<Json> {
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto name, c.args.string("name"));
        // objects checks only that the value is an array of objects. Each element is converted
        // here, and the first bad one fails the whole command under "files" before anything is
        // installed.
        TRY(auto items, c.args.objects("files"));
        std::vector<SkillBundleFile> files;
        for (const auto& item : items) {
            auto file = skill_bundle_file_from_json(item);
            if (!file.ok()) return c.args.invalid("files", file.error());
            files.push_back(std::move(file).value());
        }
        // overwrite and scope are read after the files, so when several things are wrong the files
        // error is the one reported.
        TRY(auto overwrite, c.args.boolean("overwrite"));
        TRY(auto scope, c.args.string("scope"));
        TRY(auto result, install_skill_bundle(project_dir, name, files, overwrite, scope));
        return exec_json(result);
    });
    r.add("install_skill_template", [](const CommandContext& c) -> Result<Json> {
        // Takes the same arguments as the bundle form, with one content string in place of the
        // file list.
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto name, c.args.string("name"));
        TRY(auto content, c.args.string("content"));
        TRY(auto overwrite, c.args.boolean("overwrite"));
        TRY(auto scope, c.args.string("scope"));
        TRY(auto result, install_skill_template(project_dir, name, content, overwrite, scope));
        return exec_json(result);
    });
    r.add("list_local_skills", [](const CommandContext& c) -> Result<Json> {
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto records, list_local_skills(project_dir));
        // Each skill record becomes its own object in an array; no skills gives an empty array.
        Json out = Json::array();
        for (const auto& record : records) out.push_back(skill_record_json(record));
        return out;
    });
    r.add("read_local_skill", [](const CommandContext& c) -> Result<Json> {
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto name, c.args.string("name"));
        TRY(auto file, read_local_skill(project_dir, name));
        return skill_file_json(file);
    });
    r.add("uninstall_skill", [](const CommandContext& c) -> Result<Json> {
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto name, c.args.string("name"));
        TRY(auto result, uninstall_skill(project_dir, name));
        return exec_json(result);
    });
    r.add("write_local_skill", [](const CommandContext& c) -> Result<Json> {
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto name, c.args.string("name"));
        TRY(auto content, c.args.string("content"));
        TRY(auto result, write_local_skill(project_dir, name, content));
        return exec_json(result);
    });
}

}  // namespace

// A repeated name would let the later add win. The names across these three groups are all
// distinct.
void register_content_commands(Registry& r) {
    register_config_commands(r);
    register_slash_commands(r);
    register_skill_commands(r);
}

}  // namespace lanterna
