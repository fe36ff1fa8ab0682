// libarchive's reader for the tests.
#include "archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <array>
#include <cstdio>

namespace regen::test {

namespace {

using std::filesystem::path;

}  // namespace

namespace {
// Declared ahead so that the locale wrapper can stand before the reading itself; the definition
// further down reopens the same unnamed namespace and is this function.
ReadArchive readArchive(const path& archivePath, const BytesVisitor& onBytes);
}  // namespace

// libarchive gives names in the locale's multibyte form: the reading runs in a UTF-8 locale.
ReadArchive readWithLibarchive(const path& archivePath, const BytesVisitor& onBytes) {
    // Only character handling changes. If the system has no such locale, `previous` stays null and
    // the archive is read in the caller's locale.
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    locale_t previous = utf8 != nullptr ? ::uselocale(utf8) : nullptr;
    ReadArchive result = readArchive(archivePath, onBytes);
    // The old locale goes back first, since a locale must not be freed while the thread still uses
    // it.
    if (previous != nullptr) {
        ::uselocale(previous);
        ::freelocale(utf8);
    }
    return result;
}

namespace {
// Entries read before a failure stay in the result beside `error`, so a caller has to look at
// both.
ReadArchive readArchive(const path& archivePath, const BytesVisitor& onBytes) {
    ReadArchive result;
    archive* reader = archive_read_new();
    archive_read_support_filter_all(reader);
    archive_read_support_format_all(reader);
    if (archive_read_open_filename(reader, archivePath.c_str(), 65536) != ARCHIVE_OK) {
        // The message belongs to the reader and has to be taken before the reader is freed.
        result.error = archive_error_string(reader);
        archive_read_free(reader);
        return result;
    }
    archive_entry* header = nullptr;
    int status = ARCHIVE_OK;
    // A warning ends the loop as well as a failure does; only ARCHIVE_EOF counts as a complete
    // reading afterwards.
    while ((status = archive_read_next_header(reader, &header)) == ARCHIVE_OK) {
        ReadEntry entry;
        const char* name = archive_entry_pathname_utf8(header);
        entry.name = name != nullptr ? name : "";
        entry.type = archive_entry_filetype(header);
        entry.permissions = archive_entry_perm(header);
        entry.size = archive_entry_size(header);
        entry.modified = archive_entry_mtime(header);
        // Asked for after the header, because libarchive settles the format only when it reads
        // one.
        entry.format = archive_format(reader);
        archive_entry_xattr_reset(header);
        const char* xattrName = nullptr;
        const void* value = nullptr;
        std::size_t length = 0;
        while (archive_entry_xattr_next(header, &xattrName, &value, &length) == ARCHIVE_OK) {
            entry.xattrs[xattrName] = std::string(static_cast<const char*>(value), length);
        }
        std::array<char, 65536> buffer{};
        la_ssize_t got = 0;
        while ((got = archive_read_data(reader, buffer.data(), buffer.size())) > 0) {
            // With a visitor, the bytes go to it piece by piece and `contents` stays empty, so a
            // large entry is never held whole.
            if (onBytes) {
                onBytes(entry, buffer.data(), static_cast<std::size_t>(got));
            } else {
                entry.contents.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
        // An entry whose data breaks off is not added to the result.
        if (got < 0) {
            status = ARCHIVE_FATAL;
            break;
        }
        result.entries.push_back(std::move(entry));
    }
    if (status != ARCHIVE_EOF) {
        const char* text = archive_error_string(reader);
        result.error = text != nullptr ? text : "a read failed";
    }
    result.filter = archive_filter_code(reader, 0);
    archive_read_free(reader);
    return result;
}
}  // namespace

// The month must be 1 to 12, as it indexes the table directly. The day is not padded but the time
// is: 1996, 3, 1, 9, 20, 0 gives "1996 Mar 1 09:20:00".
std::string zipinfoTime(const DosDateTime& stamp) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%d %s %d %02d:%02d:%02d", stamp.year,
                  kMonths[stamp.month - 1], stamp.day, stamp.hour, stamp.minute, stamp.second);
    return text;
}

}  // namespace regen::test
