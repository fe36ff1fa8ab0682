// The archive format a target name asks for, by its ending.
#include <array>
#include <string>
#include <utility>

#include "archive/archive_writer.h"

namespace regen {

// Maps a file name's ending, its ASCII letters in either case, to an archive format, or to nothing
// when none matches.
std::optional<ArchiveFormat> archiveFormatOfName(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, ArchiveFormat>, 6> kEndings{{
        {".zip", ArchiveFormat::Zip},
        {".tar", ArchiveFormat::Tar},
        {".tar.gz", ArchiveFormat::TarGzip},
        {".tgz", ArchiveFormat::TarGzip},
        {".tar.xz", ArchiveFormat::TarXz},
        {".txz", ArchiveFormat::TarXz},
    }};
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // The order of the table is free, since no ending is the tail of another: "A.TAR.GZ" ends with
    // ".tar.gz" but not with ".tar".
    for (const auto& [ending, format] : kEndings) {
        if (lower.ends_with(ending)) {
            return format;
        }
    }
    return std::nullopt;
}

}  // namespace regen
