// The little JSON the reports write: strings escaped, members appended to an open object.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace regen {

// The version of the JSON that --list and --identify print, in every object's "format" member
// (documented in regen(1)); a change that breaks a reader gives it a new number.
inline constexpr int kJsonFormat = 1;

// A JSON string of UTF-8 text: control characters escaped, the C1 controls (U+0080 to U+009F)
// too, so that a listing shown on a terminal cannot drive it.
inline std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x",
                          static_cast<unsigned char>(text[at + 1]));
            out += escaped;
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Appends `"name":value` to a JSON object or array being written, with the comma that
// separates it from the last.
inline void appendMember(std::string& out, std::string_view name, std::string_view value) {
    if (out.back() != '{') {
        out += ',';
    }
    out += jsonString(name);
    out += ':';
    out += value;
}

}  // namespace regen
