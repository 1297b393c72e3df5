// libFuzzer target for the JSON5 reader: it must never crash, and whatever it accepts without Infinity or NaN
// must come back unchanged through the strict JSON reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "core/json5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = lanterna::parse_json5(text);
    if (!parsed.ok()) {
        if (parsed.error().empty()) std::abort();
        return 0;
    }
    if (lanterna::has_non_finite_number(*parsed)) return 0;
    auto printed = lanterna::to_compact_json(*parsed);
    auto again = lanterna::parse_json(printed);
    if (!again.ok()) std::abort();
    if (*again != *parsed) std::abort();
    return 0;
}
