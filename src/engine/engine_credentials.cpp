/*
 * Builds an engine credential by concatenating sixteen fresh uuid_v4() strings with every hyphen
 * dropped.
 */
#include "engine/engine_credentials.h"

#include "core/crypto.h"

namespace lanterna {

std::string generate_engine_credential() {
    std::string out;
    out.reserve(512);
    for (int i = 0; i < 16; ++i)
        for (char c : uuid_v4())
            if (c != '-') out += c;
    return out;
}

}  // namespace lanterna
