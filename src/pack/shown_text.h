// Text from outside (file names in a tree, paths and values on the command line) as regen-pack's
// message lines show it: printable, so that a name cannot break a line or drive the terminal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace regen {

// `text` with its control characters shown visibly (format/visible_text.h).
std::string shownText(std::string_view text);

// A host path as messages show it: its UTF-8 text, shown.
std::string shownPath(const std::filesystem::path& path);

}  // namespace regen
