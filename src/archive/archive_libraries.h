// libzip and libarchive, loaded when the first archive is opened rather than when the program
// starts: a run that writes no archive neither maps them nor the dozen libraries they bring
// (about 5 MiB of resident memory and 6 ms of every start).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <string>

#include "format/result.h"

namespace regen {

// Every function of the two libraries the writer calls, as (library, name).
#define REGEN_ARCHIVE_FUNCTIONS(X)                      \
    X(archive, archive_entry_free)                      \
    X(archive, archive_entry_new)                       \
    X(archive, archive_entry_set_filetype)              \
    X(archive, archive_entry_set_gid)                   \
    X(archive, archive_entry_set_mtime)                 \
    X(archive, archive_entry_set_pathname_utf8)         \
    X(archive, archive_entry_set_perm)                  \
    X(archive, archive_entry_set_size)                  \
    X(archive, archive_entry_set_uid)                   \
    X(archive, archive_entry_xattr_add_entry)           \
    X(archive, archive_error_string)                    \
    X(archive, archive_set_error)                       \
    X(archive, archive_write_add_filter_gzip)           \
    X(archive, archive_write_add_filter_none)           \
    X(archive, archive_write_add_filter_xz)             \
    X(archive, archive_write_close)                     \
    X(archive, archive_write_data)                      \
    X(archive, archive_write_finish_entry)              \
    X(archive, archive_write_free)                      \
    X(archive, archive_write_header)                    \
    X(archive, archive_write_new)                       \
    X(archive, archive_write_open2)                     \
    X(archive, archive_write_set_filter_option)         \
    X(archive, archive_write_set_format_pax_restricted) \
    X(zip, zip_close)                                   \
    X(zip, zip_dir_add)                                 \
    X(zip, zip_discard)                                 \
    X(zip, zip_error_fini)                              \
    X(zip, zip_error_init)                              \
    X(zip, zip_error_set)                               \
    X(zip, zip_error_strerror)                          \
    X(zip, zip_error_to_data)                           \
    X(zip, zip_file_add)                                \
    X(zip, zip_file_set_dostime)                        \
    X(zip, zip_file_set_external_attributes)            \
    X(zip, zip_open_from_source)                        \
    X(zip, zip_set_file_compression)                    \
    X(zip, zip_source_free)                             \
    X(zip, zip_source_function_create)                  \
    X(zip, zip_source_make_command_bitmap)              \
    X(zip, zip_source_seek_compute_offset)              \
    X(zip, zip_stat_init)                               \
    X(zip, zip_strerror)

// The functions, typed by the libraries' own declarations.
struct ArchiveLibraries {
#define REGEN_ARCHIVE_MEMBER(library, name) decltype(&::name) name = nullptr;
    REGEN_ARCHIVE_FUNCTIONS(REGEN_ARCHIVE_MEMBER)
#undef REGEN_ARCHIVE_MEMBER
};

// Loads both libraries once for the whole process (later calls give the first outcome); the
// failure names the library and what the loader said.
[[nodiscard]] Result<Done, std::string> loadArchiveLibraries();

// The loaded functions; only after loadArchiveLibraries succeeded.
const ArchiveLibraries& archiveLibraries();

}  // namespace regen
