/*
 * Turns a scheduled job into the text of a systemd user timer and service. cron_to_on_calendar
 * runs each of the five cron words through parse_field, which reads numbers and names with
 * field_value and expands lists, ranges and steps into a set. join_values then prints each set
 * zero-padded into one calendar expression. job_unit_labels picks the unit names that pass
 * is_unit_name, systemd_quote escapes every ExecStart and Environment word, and job_unit_texts
 * assembles both unit files. No state is shared between calls.
 */
#include "scheduler/systemd_timer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "core/env.h"
#include "core/text.h"
#include "paths/paths.h"

namespace lanterna {
namespace {

// Besides the character set, a name must be 1 to 200 bytes long. Any byte of 0x80 or above is
// refused.
bool is_unit_name(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The bounds and the optional name table for one cron field.
struct FieldRule {
    const char* name;
    int min;
    int max;
    const std::array<const char*, 12>* names;  // value of names[i] is i + name_base
    // Lets one lookup serve both tables: "jan" at index 0 becomes month 1, while "sun" at index 0
    // stays weekday 0.
    int name_base;
};

constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
// Padded to the 12 slots of the array type. field_value skips the empty slots, so they never match
// a word.
constexpr std::array<const char*, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "", "", "", "", ""};

// Names are tried first and case-insensitively, so "Mar" becomes "mar" at index 2 and returns 3. A
// number must fill the whole word, so "5x" fails because from_chars stops short of the end.
Result<int> field_value(const std::string& word, const FieldRule& rule) {
    if (rule.names) {
        std::string lower = to_lower_ascii(word);
        for (std::size_t i = 0; i < rule.names->size(); ++i)
            if (*(*rule.names)[i] && lower == (*rule.names)[i]) return static_cast<int>(i) + rule.name_base;
    }
    int value = 0;
    // from_chars takes a leading minus, so "-1" parses here and is then refused by the range check
    // below.
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size())
        return make_error(fmt::format("the {} field has \"{}\", which is not a number", rule.name, word));
    if (value < rule.min || value > rule.max)
        return make_error(fmt::format("the {} field has {}, outside {}..{}", rule.name, value, rule.min, rule.max));
    return value;
}

struct Field {
    std::set<int> values;
    bool any = false;               // "*" alone
    std::optional<int> whole_step;  // "*/n"
};

Result<Field> parse_field(const std::string& text, const FieldRule& rule) {
    Field field;
    // "?" is read exactly like "*".
    if (text == "*" || text == "?") {
        field.any = true;
        return field;
    }
    auto parts = split(text, ',');
    for (const auto& part : parts) {
        if (part.empty()) return make_error(fmt::format("the {} field has an empty list item", rule.name));
        std::string range = part;
        int step = 1;
        // The step defaults to 1. Zero or a negative step is refused, since the expansion loop
        // below could then never advance.
        if (auto slash = part.find('/'); slash != std::string::npos) {
            range = part.substr(0, slash);
            std::string step_text = part.substr(slash + 1);
            auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
            if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() || step < 1)
                return make_error(fmt::format("the {} field has a bad step \"{}\"", rule.name, step_text));
        }
        int low = rule.min, high = rule.max;
        if (range == "*") {
            if (parts.size() == 1 && step > 1) field.whole_step = step;
        } else if (auto dash = range.find('-'); dash != std::string::npos) {
            TRY(low, field_value(range.substr(0, dash), rule));
            TRY(high, field_value(range.substr(dash + 1), rule));
            if (high < low)
                return make_error(fmt::format("the {} field has a backwards range \"{}\"", rule.name, range));
        } else {
            TRY(low, field_value(range, rule));
            // "5/15" means from 5 to the end, every 15.
            high = part.find('/') != std::string::npos ? rule.max : low;
        }
        // "10-20/5" yields 10, 15 and 20. The set merges overlaps, so "1,1-3" gives {1,2,3}.
        for (int v = low; v <= high; v += step) field.values.insert(v);
    }
    return field;
}

std::string two_digits(int v) { return fmt::format("{:02d}", v); }

std::string join_values(const Field& field, const FieldRule& rule, bool pad) {
    if (field.any) return "*";
    if (field.whole_step)
        return fmt::format("{}/{}", pad ? two_digits(rule.min) : std::to_string(rule.min), *field.whole_step);
    std::string out;
    for (int v : field.values) {
        if (!out.empty()) out += ",";
        out += pad ? two_digits(v) : std::to_string(v);
    }
    return out;
}

}  // namespace

// The scoped label comes first, then the plain one. Either may be dropped, so the result can hold
// zero, one or two labels.
std::vector<std::string> job_unit_labels(const ScheduledJob& job) {
    std::vector<std::string> out;
    if (job.scope_id) {
        std::string scoped = "com.opencode.job." + *job.scope_id + "." + job.slug;
        if (is_unit_name(scoped)) out.push_back(scoped);
    }
    std::string plain = "com.opencode.job." + job.slug;
    if (is_unit_name(plain)) out.push_back(plain);
    return out;
}

Result<std::string> cron_to_on_calendar(std::string_view schedule) {
    std::string text = trim(schedule);
    if (text.empty()) return make_error("the schedule is empty");
    std::string lower = to_lower_ascii(text);
    // This indexing is safe because an empty schedule has already returned. The keywords are
    // matched in lowercase.
    if (lower[0] == '@') {
        if (lower == "@hourly") return std::string("*-*-* *:00:00");
        if (lower == "@daily" || lower == "@midnight") return std::string("*-*-* 00:00:00");
        if (lower == "@weekly") return std::string("Sun *-*-* 00:00:00");
        if (lower == "@monthly") return std::string("*-*-01 00:00:00");
        if (lower == "@yearly" || lower == "@annually") return std::string("*-01-01 00:00:00");
        return make_error(fmt::format("\"{}\" has no timer form", text));
    }
    auto words = split_whitespace(text);
    if (words.size() != 5)
        return make_error(fmt::format("expected five fields (minute hour day month weekday), found {}", words.size()));
    static const FieldRule minute{"minute", 0, 59, nullptr, 0};
    static const FieldRule hour{"hour", 0, 23, nullptr, 0};
    static const FieldRule dom{"day-of-month", 1, 31, nullptr, 0};
    static const FieldRule month{"month", 1, 12, &kMonthNames, 1};
    // The range 0..7 accepts 7 as a second Sunday; the weekday loop below folds it back to 0.
    static const FieldRule dow{"day-of-week", 0, 7, &kDayNames, 0};
    TRY(auto f_minute, parse_field(words[0], minute));
    TRY(auto f_hour, parse_field(words[1], hour));
    TRY(auto f_dom, parse_field(words[2], dom));
    TRY(auto f_month, parse_field(words[3], month));
    TRY(auto f_dow, parse_field(words[4], dow));
    // Cron runs on either day when both are restricted; a calendar expression needs both at once.
    if (!f_dom.any && !f_dow.any)
        return make_error(
            "a schedule that restricts both the day of the month and the day of the week has no timer "
            "form (cron runs on either day)");

    std::string weekday;
    if (!f_dow.any) {
        std::set<int> days;
        // 7 and 0 both become Sunday, so "0,7" produces a single "Sun".
        for (int d : f_dow.values) days.insert(d % 7);
        static const char* names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        // Monday first, as calendar expressions read.
        for (int d : {1, 2, 3, 4, 5, 6, 0}) {
            if (!days.count(d)) continue;
            if (!weekday.empty()) weekday += ",";
            weekday += names[d];
        }
        weekday += " ";
    }
    // "30 9 * * 1-5" becomes "Mon,Tue,Wed,Thu,Fri *-*-* 09:30:00". The year is always "*" and the
    // seconds are always 00.
    return fmt::format("{}*-{}-{} {}:{}:00", weekday, join_values(f_month, month, true), join_values(f_dom, dom, true),
                       join_values(f_hour, hour, true), join_values(f_minute, minute, true));
}

// The word a"b% becomes "a\"b%%". Bytes at 0x80 and above pass through unchanged. The error text
// runs the word through to_valid_utf8 before showing it.
Result<std::string> systemd_quote(std::string_view word) {
    std::string out = "\"";
    for (unsigned char c : word) {
        if (c < 0x20 || c == 0x7f)
            return make_error(
                fmt::format("\"{}\" holds a control character that a unit file cannot carry", to_valid_utf8(word)));
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default: out += static_cast<char>(c);
        }
    }
    out += "\"";
    return out;
}

std::optional<std::filesystem::path> systemd_user_unit_dir() {
    // XDG_CONFIG_HOME counts only when it is non-blank and absolute. Otherwise the home directory
    // is used.
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !is_blank(*xdg) && xdg->front() == '/')
        return std::filesystem::path(*xdg) / "systemd" / "user";
    if (auto home = home_dir()) return *home / ".config" / "systemd" / "user";
    return std::nullopt;
}

Result<JobUnitTexts> job_unit_texts(const ScheduledJob& job, const std::string& label, const std::string& runner,
                                    const std::filesystem::path& job_file, const std::string& on_calendar,
                                    const std::vector<std::pair<std::string, std::string>>& environment) {
    // The description is free text: keep it on one line and away from specifiers.
    std::string description;
    // Control characters become spaces. Only "%" is then escaped, because the description is not
    // quoted.
    for (unsigned char c : job.name) description += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    std::string escaped;
    for (char c : description) escaped += c == '%' ? std::string("%%") : std::string(1, c);

    std::string exec;
    // The argument order is fixed. A control character in the runner or in the job file path fails
    // the whole call.
    for (const std::string& word : {runner, std::string("job"), std::string("run"), std::string("--job-file"),
                                    job_file.string(), std::string("--source"), std::string("schedule")}) {
        TRY(auto quoted, systemd_quote(word));
        exec += (exec.empty() ? "" : " ") + quoted;
    }
    std::string env_lines;
    for (const auto& [name, value] : environment) {
        // Each pair is quoted as a single "NAME=value" word and gets its own Environment= line,
        // written before ExecStart.
        TRY(auto quoted, systemd_quote(fmt::format("{}={}", name, value)));
        env_lines += "Environment=" + quoted + "\n";
    }
    JobUnitTexts texts;
    texts.service = fmt::format("[Unit]\nDescription=Scheduled job: {}\n\n[Service]\nType=oneshot\n{}ExecStart={}\n",
                                escaped, env_lines, exec);
    // Unit= points at "{label}.service", so the service must be installed under the same label for
    // the timer to fire it.
    texts.timer = fmt::format(
        "[Unit]\nDescription=Timetable of scheduled job: {}\n\n[Timer]\nOnCalendar={}\nPersistent=true\n"
        "Unit={}.service\n\n[Install]\nWantedBy=timers.target\n",
        escaped, on_calendar, label);
    return texts;
}

}  // namespace lanterna
