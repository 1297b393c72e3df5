/*
 * Text rules for naming and finding jobs, built on a small UTF-8 decoder and encoder.
 * `to_lower_unicode` decodes each character, lowers it with a fixed table and re-encodes it,
 * copying invalid bytes unchanged. `job_slug_form`, `sort_jobs_by_name` and `find_job_index` all
 * compare through that lowered form. No state is kept between calls.
 */
#include "scheduler/job_names.h"

#include <algorithm>

#include "core/text.h"

namespace lanterna {
namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes come back as themselves with length 1.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    // Only shortest well-formed sequences decode. Overlong forms are refused (a lead below 0xC2, a
    // 3-byte value under 0x800, a 4-byte value under 0x10000), as are UTF-16 surrogates and values
    // past 0x10FFFF. A sequence cut off at the end of the text fails its `cont` check.
    auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0 && b >= 0xC2 && cont(1)) return {char32_t((b & 0x1F) << 6 | (s[i + 1] & 0x3F)), 2};
    if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        char32_t c = (b & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
    }
    if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        char32_t c = (b & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
        if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
    }
    return {0xFFFFFFFF, 1};
}

void encode(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Maps capitals by range. Latin-1, Greek and most Cyrillic capitals sit 0x20 below their small
// letters, Cyrillic 0x400–0x40F sit 0x50 below, and Latin Extended-A pairs put the capital one
// below. For example, 0xC4 (Ä) gives 0xE4 and 0x100 gives 0x101. 0xD7 (×) and the unassigned 0x3A2
// are left alone.
char32_t lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
    if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
    if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
    if (c == 0x178) return 0xFF;
    if ((c == 0x179 || c == 0x17B || c == 0x17D)) return c + 1;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c == 0x212A) return 'k';  // Kelvin sign
    return c;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Output can grow (İ takes two bytes in and three out), so the reservation is only a starting
    // size.
    for (std::size_t i = 0; i < text.size();) {
        auto [c, len] = decode(text, i);
        if (c == 0xFFFFFFFF) {
            out += text[i];
        } else if (c == 0x130) {
            out += "i\xCC\x87";  // İ lowers to i + combining dot above
        } else {
            encode(out, lower(c));
        }
        i += len;
    }
    return out;
}

std::string job_slug_form(std::string_view query) {
    std::string lowered = to_lower_unicode(query);
    std::string out;
    bool in_gap = false;
    for (std::size_t i = 0; i < lowered.size();) {
        auto [c, len] = decode(lowered, i);
        i += len;
        // Only ASCII letters and digits survive; any other character, non-ASCII letters and
        // invalid bytes included, joins a gap. Example: "Café Run!" lowers to "café run!", becomes
        // "caf-run-" and is trimmed to "caf-run".
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        if (keep) {
            out += char(c);
            in_gap = false;
        } else if (!in_gap) {
            out += '-';
            in_gap = true;
        }
    }
    std::size_t start = out.find_first_not_of('-');
    if (start == std::string::npos) return {};
    std::size_t end = out.find_last_not_of('-');
    return out.substr(start, end - start + 1);
}

void sort_jobs_by_name(std::vector<ScheduledJob>& jobs) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) keys.emplace_back(to_lower_unicode(jobs[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ScheduledJob> sorted;
    sorted.reserve(jobs.size());
    for (auto& [key, index] : keys) sorted.push_back(std::move(jobs[index]));
    jobs = std::move(sorted);
}

std::optional<std::size_t> find_job_index(const std::vector<ScheduledJob>& jobs, std::string_view query) {
    std::string slug = job_slug_form(query);
    std::string lowered = to_lower_unicode(query);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const ScheduledJob& job = jobs[i];
        std::string name = to_lower_unicode(job.name);
        // Tests run per job in list order, so the first job passing any test wins even if a later
        // one matches exactly. Example: query "daily report" has slug form "daily-report" and
        // matches slug "team-daily-report" by suffix. The raw query is also compared to the slug
        // case-sensitively.
        if (job.slug == query || job.slug == slug || ends_with(job.slug, "-" + slug) || name == lowered ||
            name.find(lowered) != std::string::npos)
            return i;
    }
    return std::nullopt;
}

bool is_plain_file_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The view is given length 3 so the NUL is part of the set; a plain literal would end before
    // it.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace lanterna
