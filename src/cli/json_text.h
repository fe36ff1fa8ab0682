// The little JSON the reports write: strings escaped, members appended to an open object.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace regen {

inline std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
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
