// Host paths as the program holds them, UTF-8 text, and as std::filesystem holds them. The
// conversion goes through char8_t: a narrow std::string given to std::filesystem is taken in
// the C library's code page on Windows, and UTF-8 names would arrive mangled.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace regen {

inline std::filesystem::path hostPath(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string hostPathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace regen
