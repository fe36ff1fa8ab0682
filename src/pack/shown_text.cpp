// Shown text, as format/visible_text.h shows it.
#include "pack/shown_text.h"

#include "format/visible_text.h"
#include "host/host_paths.h"

namespace regen {

std::string shownText(std::string_view text) {
    return visibleText(text);
}

std::string shownPath(const std::filesystem::path& path) {
    return shownText(hostPathText(path));
}

}  // namespace regen
