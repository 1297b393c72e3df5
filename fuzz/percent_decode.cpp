// libFuzzer target for the text decoders every server path and form goes through: percent-decoding (lenient and
// strict) and Base64. They must never crash or read past the input; what the strict decoder accepts the lenient one
// reads the same way, and encoding then decoding gives the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/encoding.h"

using namespace lanterna;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto lenient = percent_decode(input);
    auto form = percent_decode(input, PlusSign::space);
    if (lenient.size() > input.size() || form.size() != lenient.size()) std::abort();
    if (auto strict = percent_decode_strict(input); strict && *strict != lenient) std::abort();
    if (percent_decode(percent_encode(input)) != input) std::abort();
    if (percent_decode_strict(percent_encode(input)) != std::string(input)) std::abort();

    for (auto breaks : {LineBreaks::refuse, LineBreaks::skip})
        if (auto decoded = base64_decode(input, breaks); decoded && decoded->size() > input.size()) std::abort();
    if (base64_decode(base64_encode(input)) != std::string(input)) std::abort();
    return 0;
}
