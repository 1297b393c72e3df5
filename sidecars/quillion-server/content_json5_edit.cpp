#include "quillion-server/content_json5_edit.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/json5.h"

namespace lanterna::server_program {
namespace {

struct Member;

// Where a value sits in the text. Objects keep their members in order.
struct Node {
    bool object = false;
    std::size_t begin = 0, end = 0;  // the value's own span
    std::vector<Member> members;
};

struct Member {
    std::string key;
    std::size_t key_begin = 0;
    std::shared_ptr<Node> value;
    bool comma_after = false;
};

struct Edit {
    std::size_t begin, end;
    std::string text;
};

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::shared_ptr<Node> document() {
        skip();
        auto root = value(0);
        if (!root) return nullptr;
        skip();
        return pos_ == text_.size() ? root : nullptr;
    }

private:
    bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

    // White space (JSON5's, including the byte order mark and the Unicode separators) and comments.
    void skip() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else if (at("\xEF\xBB\xBF") || at("\xE2\x80\xA8") || at("\xE2\x80\xA9")) {
                pos_ += 3;
            } else if (at("\xC2\xA0")) {
                pos_ += 2;
            } else if (at("//")) {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else if (at("/*")) {
                auto close = text_.find("*/", pos_ + 2);
                pos_ = close == std::string_view::npos ? text_.size() : close + 2;
            } else {
                break;
            }
        }
    }

    bool string_token() {
        char quote = text_[pos_++];
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '\\') {
                ++pos_;
            } else if (c == quote) {
                return true;
            }
        }
        return false;
    }

    static bool ends_bare(char c) {
        return c == ',' || c == ':' || c == '}' || c == ']' || c == '/' || c == ' ' || c == '\t' || c == '\n' ||
               c == '\r';
    }

    void bare_token() {
        while (pos_ < text_.size() && !ends_bare(text_[pos_])) ++pos_;
    }

    std::shared_ptr<Node> value(std::size_t depth) {
        if (pos_ >= text_.size() || depth > kJson5MaxDepth) return nullptr;
        auto node = std::make_shared<Node>();
        node->begin = pos_;
        char c = text_[pos_];
        if (c == '{') {
            node->object = true;
            ++pos_;
            while (true) {
                skip();
                if (pos_ >= text_.size()) return nullptr;
                if (text_[pos_] == '}') break;
                Member member;
                member.key_begin = pos_;
                if (text_[pos_] == '"' || text_[pos_] == '\'') {
                    if (!string_token()) return nullptr;
                    auto key = parse_json5(text_.substr(member.key_begin, pos_ - member.key_begin));
                    if (!key || !key->is_string()) return nullptr;
                    member.key = key->get<std::string>();
                } else {
                    bare_token();
                    member.key = std::string(text_.substr(member.key_begin, pos_ - member.key_begin));
                    // Escapes in unquoted keys are rare enough to leave to a rewrite.
                    if (member.key.empty() || member.key.find('\\') != std::string::npos) return nullptr;
                }
                skip();
                if (pos_ >= text_.size() || text_[pos_] != ':') return nullptr;
                ++pos_;
                skip();
                member.value = value(depth + 1);
                if (!member.value) return nullptr;
                skip();
                member.comma_after = pos_ < text_.size() && text_[pos_] == ',';
                node->members.push_back(std::move(member));
                if (node->members.back().comma_after) {
                    ++pos_;
                    continue;
                }
                skip();
                if (pos_ >= text_.size() || text_[pos_] != '}') return nullptr;
                break;
            }
            ++pos_;
        } else if (c == '[') {
            ++pos_;
            while (true) {
                skip();
                if (pos_ >= text_.size()) return nullptr;
                if (text_[pos_] == ']') break;
                if (!value(depth + 1)) return nullptr;
                skip();
                if (pos_ < text_.size() && text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ >= text_.size() || text_[pos_] != ']') return nullptr;
                break;
            }
            ++pos_;
        } else if (c == '"' || c == '\'') {
            if (!string_token()) return nullptr;
        } else {
            bare_token();
            if (pos_ == node->begin) return nullptr;
        }
        node->end = pos_;
        return node;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

class Editor {
public:
    explicit Editor(std::string_view text) : text_(text) {}

    // Edits for `patch` on the object at `node`; `expected` is that object after the patch. False (and no
    // edits) when it cannot be done in place.
    bool apply(const Node& node, const Json& patch, const Json& expected) {
        auto mark = edits_.size();
        if (apply_in_place(node, patch, expected)) return true;
        edits_.resize(mark);
        return false;
    }

    bool apply_in_place(const Node& node, const Json& patch, const Json& expected) {
        // A key written twice: which one the patch meant is not clear.
        for (std::size_t i = 0; i < node.members.size(); ++i)
            for (std::size_t j = i + 1; j < node.members.size(); ++j)
                if (node.members[i].key == node.members[j].key) return false;

        auto find = [&](const std::string& key) -> const Member* {
            for (const auto& m : node.members)
                if (m.key == key) return &m;
            return nullptr;
        };
        std::vector<bool> removed(node.members.size(), false);
        std::vector<std::pair<std::string, Json>> added;
        for (const auto& [key, change] : patch.items()) {
            const Member* member = find(key);
            if (change.is_null()) {
                if (member) removed[static_cast<std::size_t>(member - node.members.data())] = true;
                continue;
            }
            Json fresh = nullptr;
            merge_patch_value(fresh, change);
            if (!member) {
                added.emplace_back(key, std::move(fresh));
            } else if (change.is_object() && member->value->object) {
                if (!expected.contains(key)) return false;
                // An object that cannot be edited in place (it loses every member, say) is written anew.
                if (!apply(*member->value, change, expected[key]))
                    edits_.push_back(
                        {member->value->begin, member->value->end, value_text(expected[key], member->key_begin)});
            } else {
                edits_.push_back({member->value->begin, member->value->end, value_text(fresh, member->key_begin)});
            }
        }
        bool keeps_any = std::find(removed.begin(), removed.end(), false) != removed.end();
        if (!keeps_any && (!node.members.empty() || !added.empty())) return false;  // rewritten by the caller
        // Removals: a member up to the next kept one's key (its comma and the gap go with it); a final run of
        // removed members from the end of the last kept value, so no comma is left dangling.
        std::size_t last_kept = 0;
        for (std::size_t i = 0; i < node.members.size(); ++i)
            if (!removed[i]) last_kept = i;
        for (std::size_t i = 0; i < node.members.size(); ++i) {
            if (!removed[i]) continue;
            if (i < last_kept) {
                edits_.push_back({node.members[i].key_begin, node.members[i + 1].key_begin, ""});
            } else {
                edits_.push_back({node.members[last_kept].value->end, node.members.back().value->end, ""});
                break;
            }
        }
        if (!added.empty()) {
            const Member& anchor = node.members[last_kept];
            bool one_line = text_.substr(node.begin, anchor.key_begin - node.begin).find('\n') == std::string::npos;
            if (one_line) {
                std::string insert;
                for (const auto& [key, fresh] : added)
                    insert += ", " + Json(key).dump() + ": " + to_compact_json(fresh);
                edits_.push_back({anchor.value->end, anchor.value->end, insert});
                return true;
            }
            // New members go on lines of their own just before the closing brace's line, after any comment
            // that ends the last member's line.
            std::size_t close = node.end - 1, line = close;
            while (line > node.begin && (text_[line - 1] == ' ' || text_[line - 1] == '\t')) --line;
            if (line == node.begin || text_[line - 1] != '\n') return false;
            std::size_t at = line - 1;
            if (at > node.begin && text_[at - 1] == '\r') --at;
            bool comma_follows =
                last_kept < node.members.size() - 1 ? node.members.back().comma_after : anchor.comma_after;
            if (!comma_follows) edits_.push_back({anchor.value->end, anchor.value->end, ","});
            std::string indent = line_indent(anchor.key_begin), insert;
            for (std::size_t i = 0; i < added.size(); ++i) {
                insert += (i ? ",\n" : "\n") + indent + Json(added[i].first).dump() + ": " +
                          value_text(added[i].second, anchor.key_begin);
            }
            edits_.push_back({at, at, insert});
        }
        return true;
    }

    std::string result() {
        // Applied from the end of the text back. Insertions at one place (a member's comma, then the members
        // added after it) must come out in the order they were made, so the one made last is applied first.
        std::vector<std::size_t> order(edits_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
            const Edit &a = edits_[x], &b = edits_[y];
            if (a.begin != b.begin) return a.begin > b.begin;
            if (a.end != b.end) return a.end > b.end;
            return x > y;
        });
        std::string out(text_);
        for (auto i : order) out.replace(edits_[i].begin, edits_[i].end - edits_[i].begin, edits_[i].text);
        return out;
    }

private:
    static void merge_patch_value(Json& target, const Json& patch) {
        if (!patch.is_object()) {
            target = patch;
            return;
        }
        if (!target.is_object()) target = Json::object();
        for (const auto& [key, value] : patch.items()) {
            if (value.is_null()) continue;
            Json inner = nullptr;
            merge_patch_value(inner, value);
            target[key] = std::move(inner);
        }
    }

    // The white space that starts the line holding `pos`.
    std::string line_indent(std::size_t pos) const {
        auto start = text_.rfind('\n', pos == 0 ? 0 : pos - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        auto end = start;
        while (end < text_.size() && (text_[end] == ' ' || text_[end] == '\t')) ++end;
        return std::string(text_.substr(start, end - start));
    }

    // Pretty JSON whose inner lines line up under the member at `member_pos`.
    std::string value_text(const Json& value, std::size_t member_pos) const {
        std::string pretty = to_pretty_json(value), indent = line_indent(member_pos), out;
        for (char c : pretty) {
            out.push_back(c);
            if (c == '\n') out += indent;
        }
        return out;
    }

    std::string_view text_;
    std::vector<Edit> edits_;
};

}  // namespace

std::optional<std::string> patch_json5_text(std::string_view text, const Json& patch, const Json& expected) {
    if (!patch.is_object()) return std::nullopt;
    auto root = Scanner(text).document();
    if (!root || !root->object) return std::nullopt;
    Editor editor(text);
    if (!editor.apply(*root, patch, expected)) return std::nullopt;
    auto edited = editor.result();
    // The edit stands only when the text reads back as exactly the intended configuration.
    auto reread = parse_json5(edited);
    if (!reread || *reread != expected) return std::nullopt;
    return edited;
}

}  // namespace lanterna::server_program
