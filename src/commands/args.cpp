/*
 * Implements ArgReader's typed getters over a lenient RecordFields view of the arguments. Each
 * getter passes the record reader's result through wrap, which rewords a failure as an
 * invalid-argument error naming the key and the command. Required getters first check that the key
 * is present and report a missing key in that same wording. Optional getters skip the presence
 * check and return the reader's answer for an absent key.
 */
#include "commands/args.h"

#include <fmt/format.h>

namespace lanterna {

Error ArgReader::invalid(std::string_view key, std::string_view reason) const {
    return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Error ArgReader::missing(std::string_view key) const {
    // The reason repeats the command and the key. For example, the full message for
    // read_local_skill without name reads "invalid args `name` for command `read_local_skill`:
    // command read_local_skill missing required key name".
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

template <typename T>
Result<T> ArgReader::wrap(std::string_view key, Result<T> read) const {
    // A success passes through unchanged.
    if (!read.ok()) return invalid(key, read.error());
    return read;
}

template <typename T>
Result<T> ArgReader::required(std::string_view key, Result<T> read) const {
    // The reader has already run by this point, since its result is an argument; that result is
    // dropped when the key is absent. A key that is present with a null value goes on to the
    // reader.
    if (!fields_.find(key)) return missing(key);
    return wrap(key, std::move(read));
}

Result<std::string> ArgReader::string(std::string_view key) const { return required(key, fields_.string(key)); }

Result<std::optional<std::string>> ArgReader::opt_string(std::string_view key) const {
    return wrap(key, fields_.opt_string(key));
}

Result<bool> ArgReader::boolean(std::string_view key) const { return required(key, fields_.boolean(key)); }

Result<std::optional<bool>> ArgReader::opt_bool(std::string_view key) const { return wrap(key, fields_.opt_bool(key)); }

Result<std::optional<std::vector<std::string>>> ArgReader::opt_strings(std::string_view key) const {
    return wrap(key, fields_.opt_strings(key));
}

Result<Json> ArgReader::value(std::string_view key) const { return required(key, fields_.value(key)); }

Result<std::optional<std::uint16_t>> ArgReader::opt_port(std::string_view key) const {
    using Out = std::optional<std::uint16_t>;
    // The 65535 limit passed to the reader keeps the cast below lossless. For example, 8080 stays
    // 8080.
    TRY(auto port, wrap(key, fields_.opt_unsigned_int(key, 65535, "u16")));
    // An absent port stays an empty optional.
    if (!port) return Out{};
    return Out{static_cast<std::uint16_t>(*port)};
}

Result<std::optional<std::string>> ArgReader::opt_enum(std::string_view key,
                                                       const std::vector<std::string>& variants) const {
    return wrap(key, fields_.opt_variant(key, variants));
}

Result<std::vector<Json>> ArgReader::objects(std::string_view key) const { return required(key, fields_.objects(key)); }

}  // namespace lanterna
