// Script section builder.
#include "pack/script_builder.h"

#include <optional>

#include "format/code_page_932.h"
#include "format/script_lines.h"

namespace regen {

namespace {

// The first word of a line: its keyword as a user wrote it.
std::string_view firstWord(std::string_view line) {
    // Without a blank or tab the search gives npos, and substr then takes the whole line; a line
    // that starts with a blank gives an empty word.
    return line.substr(0, line.find_first_of(" \t"));
}

// A warning for a line whose keyword regen would not read as the user seems to mean.
std::optional<std::string> keywordWarning(std::string_view line, int lineNumber) {
    const std::string_view word = firstWord(line);
    const ScriptKeyword keyword = scriptLineKeyword(line);
    const std::string where = "script line " + std::to_string(lineNumber) + ": ";
    if (keyword == ScriptKeyword::Other) {
        return where + "\"" + std::string(word) +
               "\" is not PROLOG, EPILOG or PAUSE; the line is stored, and regen passes over it";
    }
    // A keyword was recognised, yet the word is not exactly its text, so the user is told how the
    // line will be split.
    if (word != scriptKeywordText(keyword)) {
        return where + "\"" + std::string(word) + "\" is read as " +
               std::string(scriptKeywordText(keyword)) + ", its next character as the separator";
    }
    return std::nullopt;
}

}  // namespace

PackResult<std::string> buildScriptSection(std::string_view utf8Lines) {
    std::vector<std::string> ignored;
    return buildScriptSection(utf8Lines, ignored);
}

// Goes through the lines once and stops at the first one refused. Warnings are appended to what
// the caller's vector holds, and those gathered before a refusal stay there.
PackResult<std::string> buildScriptSection(std::string_view utf8Lines,
                                           std::vector<std::string>& warnings) {
    std::string section;
    int lineNumber = 0;
    while (!utf8Lines.empty()) {
        std::size_t end = utf8Lines.find('\n');
        std::string_view line = utf8Lines.substr(0, end);
        // The last line may lack a line feed; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        utf8Lines.remove_prefix(end == std::string_view::npos ? utf8Lines.size() : end + 1);
        // Counted before any line is skipped, so numbers match the user's text, comments and blank
        // lines included.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Only a '#' in the first column marks a comment, and a line of blanks alone is not empty
        // here.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (auto warning = keywordWarning(line, lineNumber)) {
            warnings.push_back(std::move(*warning));
        }
        auto stored = utf8ToCodePage932(line);
        if (!stored) {
            return packFailure("script line " + std::to_string(lineNumber) +
                               " has no Shift-JIS (code page 932) form");
        }
        // A NUL ends each stored line, so one inside would cut it in two.
        if (stored->find('\0') != std::string::npos) {
            return packFailure("script line " + std::to_string(lineNumber) + " holds a NUL");
        }
        *stored += '\n';
        // The line feed is already counted and the 1 is for the NUL: 254 bytes of text make 255,
        // then 256, which just fits.
        if (stored->size() + 1 > kScriptLineLimit) {
            return packFailure("script line " + std::to_string(lineNumber) +
                               " is longer than a script line may be (255 bytes in Shift-JIS)");
        }
        section += *stored;
        section += '\0';
    }
    return section;
}

}  // namespace regen
