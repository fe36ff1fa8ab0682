// The tar half of the archive writer, over libarchive: restricted pax (ustar headers, and a
// pax header where one is needed: a UTF-8 or long name, a time past 2038, the extended
// attribute), through gzip or xz for .tar.gz and .tar.xz, streamed straight to the file or
// descriptor.
#include <archive_entry.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "archive/archive_internal.h"
#include "archive/archive_libraries.h"
#include "format/dos_time.h"

namespace regen {
namespace {

using Outcome = Result<Done, std::string>;

// xz at its level 0: a dictionary of 256 KiB, about 3 MiB to compress with. The default level
// (6) needs 94 MiB, far past the few MiB the writer may use, and a package's files are small.
constexpr const char* kXzLevel = "0";

Outcome headerWritten(ArchiveWriter& writer, const ArchiveEntry& entry);

la_ssize_t tarOutputWrite(archive* tar, void* state, const void* bytes, std::size_t length) {
    auto& output = *static_cast<TarOutput*>(state);
    if (output.discarding) {
        return static_cast<la_ssize_t>(length);
    }
    const auto* piece = static_cast<const std::uint8_t*>(bytes);
    int error = 0;
    if (output.sink != nullptr) {
        error = (*output.sink)(std::span<const std::uint8_t>(piece, length));
    } else if (!writeWhole(output.fd, piece, length)) {
        error = errno;
    }
    if (error != 0) {
        archiveLibraries().archive_set_error(tar, error, "%s", std::strerror(error));
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

std::string tarReason(ArchiveWriter& writer) {
    const char* text = archiveLibraries().archive_error_string(writer.tar);
    return text != nullptr ? text : "libarchive gave no reason";
}

Outcome tarFailure(ArchiveWriter& writer) {
    return failed("cannot write " + archiveSubject(writer) + ": " + tarReason(writer));
}

}  // namespace

Outcome openTar(ArchiveWriter& writer) {
    writer.utf8Locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    writer.tar = archiveLibraries().archive_write_new();
    if (writer.tar == nullptr) {
        return failed("cannot write " + archiveSubject(writer) + ": out of memory");
    }
    int filter = ARCHIVE_OK;
    switch (writer.format) {
        case ArchiveFormat::TarGzip:
            filter = archiveLibraries().archive_write_add_filter_gzip(writer.tar);
            break;
        case ArchiveFormat::TarXz:
            filter = archiveLibraries().archive_write_add_filter_xz(writer.tar);
            if (filter == ARCHIVE_OK) {
                filter = archiveLibraries().archive_write_set_filter_option(
                    writer.tar, "xz", "compression-level", kXzLevel);
            }
            break;
        default:
            filter = archiveLibraries().archive_write_add_filter_none(writer.tar);
            break;
    }
    writer.tarOutput.fd = writer.callerFd >= 0 ? writer.callerFd : writer.temporaryFd;
    if (writer.callerSink != nullptr) {
        writer.tarOutput.sink = &writer.callerSink;
    }
    if (filter != ARCHIVE_OK ||
        archiveLibraries().archive_write_set_format_pax_restricted(writer.tar) != ARCHIVE_OK ||
        archiveLibraries().archive_write_open2(writer.tar, &writer.tarOutput, nullptr,
                                               tarOutputWrite, nullptr, nullptr) != ARCHIVE_OK) {
        return tarFailure(writer);
    }
    return kDone;
}

Outcome addTarDirectory(ArchiveWriter& writer, const ArchiveEntry& entry) {
    return headerWritten(writer, entry);
}

Outcome beginTarFile(ArchiveWriter& writer) {
    return headerWritten(writer, writer.file);
}

Outcome writeTarData(ArchiveWriter& writer, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        la_ssize_t written =
            archiveLibraries().archive_write_data(writer.tar, bytes.data(), bytes.size());
        if (written <= 0) {
            return tarFailure(writer);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return kDone;
}

Outcome endTarFile(ArchiveWriter& writer) {
    if (archiveLibraries().archive_write_finish_entry(writer.tar) != ARCHIVE_OK) {
        return tarFailure(writer);
    }
    return kDone;
}

Outcome finishTar(ArchiveWriter& writer) {
    if (archiveLibraries().archive_write_close(writer.tar) != ARCHIVE_OK) {
        return tarFailure(writer);
    }
    archiveLibraries().archive_write_free(writer.tar);
    writer.tar = nullptr;
    return kDone;
}

void dropTar(ArchiveWriter& writer) {
    if (writer.tar != nullptr) {
        // What libarchive writes as it is freed (the rest of its blocks, tar's end) goes
        // nowhere: the stream ends where it is, and no reader takes it for whole.
        writer.tarOutput.discarding = true;
        archiveLibraries().archive_write_free(writer.tar);
        writer.tar = nullptr;
    }
    if (writer.utf8Locale != nullptr) {
        ::freelocale(writer.utf8Locale);
        writer.utf8Locale = nullptr;
    }
}

namespace {

// An entry's header: UTF-8 name, type, permissions, size, modification time, owner root, and
// the attribute byte as user.DOSATTRIB (which bsdtar --xattrs restores).
//
// libarchive 3.6 takes a name given as UTF-8 through the locale's multibyte form on its way
// into the pax header, which the C locale cannot hold: the header is written in a UTF-8
// locale of this thread alone.
Outcome headerWritten(ArchiveWriter& writer, const ArchiveEntry& entry) {
    archive_entry* header = archiveLibraries().archive_entry_new();
    if (header == nullptr) {
        return failed(entryFailure(writer, entry, "out of memory"));
    }
    archiveLibraries().archive_entry_set_pathname_utf8(header, entry.name.c_str());
    archiveLibraries().archive_entry_set_filetype(header, entry.directory ? AE_IFDIR : AE_IFREG);
    archiveLibraries().archive_entry_set_perm(header, entryPermissions(entry));
    archiveLibraries().archive_entry_set_size(
        header, static_cast<la_int64_t>(entry.directory ? 0 : entry.size));
    archiveLibraries().archive_entry_set_mtime(header, entry.modified, 0);
    archiveLibraries().archive_entry_set_uid(header, 0);
    archiveLibraries().archive_entry_set_gid(header, 0);
    std::string attributes = dosAttributeText(keptAttributeByte(entry));
    archiveLibraries().archive_entry_xattr_add_entry(header, kDosAttributeXattr, attributes.data(),
                                                     attributes.size());
    locale_t previous = writer.utf8Locale != nullptr ? ::uselocale(writer.utf8Locale) : nullptr;
    int written = archiveLibraries().archive_write_header(writer.tar, header);
    if (previous != nullptr) {
        ::uselocale(previous);
    }
    archiveLibraries().archive_entry_free(header);
    if (written != ARCHIVE_OK) {
        return failed(entryFailure(writer, entry, tarReason(writer)));
    }
    if (entry.directory &&
        archiveLibraries().archive_write_finish_entry(writer.tar) != ARCHIVE_OK) {
        return tarFailure(writer);
    }
    return kDone;
}

}  // namespace
}  // namespace regen
