// The code page 932 converter of every host, over the table of format/code_page_932.h.
#include "platform/text_codec.h"

#include "format/code_page_932.h"

namespace regen {

// Conversion goes through one stateless table, so the codec is always ready; the two name
// functions build on the strict conversions.
bool textCodecReady(const TextCodec&) {
    return true;
}

std::optional<std::string> shiftJisToUtf8(TextCodec&, std::string_view text) {
    return codePage932ToUtf8(text);
}

std::optional<std::string> utf8ToShiftJis(TextCodec&, std::string_view text) {
    return utf8ToCodePage932(text);
}

std::string dosNameToHost(TextCodec& codec, std::string_view name) {
    auto converted = shiftJisToUtf8(codec, name);
    // A name that fails to convert keeps its bytes, so the caller gets a name, not a failure.
    return converted ? *converted : std::string(name);
}

std::string hostNameToDos(TextCodec& codec, std::string_view name) {
    auto converted = utf8ToShiftJis(codec, name);
    return converted ? *converted : std::string(name);
}

}  // namespace regen
