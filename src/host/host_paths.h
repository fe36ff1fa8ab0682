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

// A path that reaches any depth: on Windows its absolute form behind the \\?\ prefix (without
// it std::filesystem stops at 260 characters), elsewhere the path itself.
inline std::filesystem::path hostLongPath(const std::filesystem::path& path) {
#if defined(_WIN32)
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        return path;
    }
    std::wstring text = absolute.lexically_normal().make_preferred().wstring();
    if (text.starts_with(L"\\\\?\\")) {
        return text;
    }
    if (text.starts_with(L"\\\\")) {
        return L"\\\\?\\UNC\\" + text.substr(2);
    }
    return L"\\\\?\\" + text;
#else
    return path;
#endif
}

inline std::string hostPathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace regen
