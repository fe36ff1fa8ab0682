// The script section of a package: a sequence of lines, each a keyword at its very start, one
// separator character, the text, and a NUL:
//
//   +---------------------+-----+----------------------------+-----+
//   | PROLOG|EPILOG|PAUSE | sep | text (Shift-JIS, often \n) | NUL |   at most 256 bytes
//   +---------------------+-----+----------------------------+-----+
//
// A line is recognised by its first bytes over the keyword's length only: whatever byte
// follows the keyword is its separator.
#pragma once

#include <cstddef>
#include <string_view>

namespace regen {

inline constexpr std::string_view kPrologKeyword = "PROLOG";
inline constexpr std::string_view kEpilogKeyword = "EPILOG";
inline constexpr std::string_view kPauseKeyword = "PAUSE";
constexpr std::size_t kScriptLineLimit = 256;  // a line with its NUL

enum class ScriptKeyword { Prolog, Epilog, Pause, Other };

// The keyword a line (without its NUL) starts with.
constexpr ScriptKeyword scriptLineKeyword(std::string_view line) {
    if (line.starts_with(kPauseKeyword)) {
        return ScriptKeyword::Pause;
    }
    if (line.starts_with(kPrologKeyword)) {
        return ScriptKeyword::Prolog;
    }
    if (line.starts_with(kEpilogKeyword)) {
        return ScriptKeyword::Epilog;
    }
    return ScriptKeyword::Other;
}

constexpr std::string_view scriptKeywordText(ScriptKeyword keyword) {
    switch (keyword) {
        case ScriptKeyword::Prolog:
            return kPrologKeyword;
        case ScriptKeyword::Epilog:
            return kEpilogKeyword;
        case ScriptKeyword::Pause:
            return kPauseKeyword;
        case ScriptKeyword::Other:
            break;
    }
    return {};
}

}  // namespace regen
