// Script section builder.
#include "pack/script_builder.h"

#include "format/script_lines.h"
#include "platform/text_codec.h"

namespace regen {

PackResult<std::string> buildScriptSection(std::string_view utf8Lines) {
    TextCodec codec;
    std::string section;
    int lineNumber = 0;
    while (!utf8Lines.empty()) {
        std::size_t end = utf8Lines.find('\n');
        std::string_view line = utf8Lines.substr(0, end);
        utf8Lines.remove_prefix(end == std::string_view::npos ? utf8Lines.size() : end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        auto stored = utf8ToShiftJis(codec, line);
        if (!stored) {
            return packFailure("script line " + std::to_string(lineNumber) +
                               " has no Shift-JIS (code page 932) form");
        }
        if (stored->find('\0') != std::string::npos) {
            return packFailure("script line " + std::to_string(lineNumber) + " holds a NUL");
        }
        *stored += '\n';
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
