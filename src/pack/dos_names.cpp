// DOS name rules, checked character by character: the second byte of a double-byte character
// may be '\', '|', '[' or ']' (表 is 0x95 0x5C) and is no separator, letter or forbidden mark.
#include "pack/dos_names.h"

#include <array>

#include "format/dos_text.h"

namespace regen {

namespace {

constexpr std::size_t kMaxBaseName = 8;
constexpr std::size_t kMaxExtension = 3;
constexpr std::string_view kForbidden = "\"*+,/:;<=>?[\\]|";

constexpr std::array<std::string_view, 23> kDeviceNames = {
    "NUL",  "CON",  "AUX",  "PRN",  "COM1", "COM2", "COM3",   "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CLOCK$",
};

// The first single-byte character of `name` that no DOS name may hold, shown for a message.
std::optional<std::string> forbiddenCharacter(std::string_view name) {
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = shiftJisCharLength(name, at);
        if (length == 1) {
            const auto byte = static_cast<unsigned char>(name[at]);
            if (byte < 0x20 || byte == 0x7F) {
                return "a control character";
            }
            if (kForbidden.find(name[at]) != std::string_view::npos) {
                return std::string("'") + name[at] + "'";
            }
        }
        at += length;
    }
    return std::nullopt;
}

// The position of the only dot of an 8.3 name (npos without one); false when there are more.
bool findOnlyDot(std::string_view name, std::size_t& dot) {
    dot = std::string_view::npos;
    for (std::size_t at = 0; at < name.size(); at += shiftJisCharLength(name, at)) {
        if (name[at] == '.') {
            if (dot != std::string_view::npos) {
                return false;
            }
            dot = at;
        }
    }
    return true;
}

}  // namespace

std::string dosNameKey(std::string_view name) {
    std::string key(name);
    upperCaseDosText(key);
    return key;
}

std::optional<std::string> dosNameProblem(std::string_view name) {
    if (auto character = forbiddenCharacter(name)) {
        return "a DOS name cannot hold " + *character;
    }
    std::size_t dot = std::string_view::npos;
    const bool oneDot = findOnlyDot(name, dot);
    const std::string_view base = name.substr(0, dot);
    const std::string_view extension =
        dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (!oneDot || base.empty() || base.size() > kMaxBaseName ||
        (dot != std::string_view::npos &&
         (extension.empty() || extension.size() > kMaxExtension))) {
        return "not a DOS 8.3 name (a base of 1 to 8 bytes, then at most a dot and 1 to 3 bytes, "
               "in Shift-JIS)";
    }
    const std::string baseKey = dosNameKey(base);
    for (std::string_view device : kDeviceNames) {
        if (baseKey == device) {
            return std::string(device) + " is a DOS device name";
        }
    }
    return std::nullopt;
}

}  // namespace regen
