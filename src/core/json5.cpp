#include "core/json5.h"

namespace lanterna {

// Placeholder until the full reader lands: strict JSON with comments ignored.
Result<Json> parse_json5(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end(), nullptr, true, true);
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

}  // namespace lanterna
