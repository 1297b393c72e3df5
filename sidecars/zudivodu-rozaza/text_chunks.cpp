#include "zudivodu-rozaza/text_chunks.h"

namespace lanterna::router_program {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte offset just past the first `chars` scalar values of `text` (or its end).
std::size_t byte_offset(std::string_view text, std::size_t chars) {
    std::size_t i = 0, seen = 0;
    while (i < text.size() && seen < chars) {
        ++i;
        while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
        ++seen;
    }
    return i;
}

}  // namespace

std::vector<std::string> split_text(std::string_view text, std::size_t limit) {
    std::vector<std::string> pieces;
    if (limit == 0) limit = 1;
    while (!text.empty()) {
        std::size_t end = byte_offset(text, limit);
        if (end < text.size()) {
            // Only break early when the piece keeps at least half its room; otherwise cut hard.
            std::string_view window = text.substr(0, end);
            std::size_t cut = std::string_view::npos;
            for (std::string_view mark : {"\n\n", "\n", " "}) {
                auto at = window.rfind(mark);
                if (at != std::string_view::npos && at >= end / 2) {
                    cut = at + mark.size();
                    break;
                }
            }
            if (cut != std::string_view::npos) end = cut;
        }
        std::string piece(text.substr(0, end));
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == ' ')) piece.pop_back();
        if (!piece.empty()) pieces.push_back(std::move(piece));
        text.remove_prefix(end);
    }
    return pieces;
}

}  // namespace lanterna::router_program
