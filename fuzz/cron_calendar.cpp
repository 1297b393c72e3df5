// libFuzzer target for the timetable rules: any schedule text either is refused or becomes one calendar
// expression, and any word either is refused or becomes one quoted unit-file word. Neither may ever carry a line
// break or a control character into the unit file, where it would add a directive of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scheduler/systemd_timer.h"

namespace {

bool has_control(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto calendar = lanterna::cron_to_on_calendar(text);
    if (calendar && (calendar->empty() || has_control(*calendar))) std::abort();
    auto quoted = lanterna::systemd_quote(text);
    if (quoted && (quoted->size() < 2 || quoted->front() != '"' || quoted->back() != '"' || has_control(*quoted)))
        std::abort();
    return 0;
}
