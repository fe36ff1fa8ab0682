// The archive writer of a build without archives (the cross builds): every archive is refused.
#include "archive/archive_writer.h"

namespace regen {

// Answers the whole archive interface with one fixed refusal, so callers build and link unchanged.
// Both open functions fail, so no writer comes out of them for the later calls to work on; those
// refuse all the same.
struct ArchiveWriter {};

namespace {

Result<Done, std::string> refused() {
    return failed(std::string(kNoArchivesText));
}

}  // namespace

bool archivesAreWritten() {
    return false;
}

// The delete needs a complete type, which is why the empty struct is defined above.
void ArchiveWriterDrop::operator()(ArchiveWriter* writer) const {
    delete writer;
}

Result<ArchiveWriterHandle, std::string> openArchiveWriter(ArchiveFormat, const std::string&, int) {
    return failed(std::string(kNoArchivesText));
}

Result<ArchiveWriterHandle, std::string> openArchiveStream(ArchiveFormat, ArchiveSink) {
    return failed(std::string(kNoArchivesText));
}

Result<Done, std::string> addArchiveDirectory(ArchiveWriter&, const ArchiveEntry&) {
    return refused();
}

Result<Done, std::string> beginArchiveFile(ArchiveWriter&, const ArchiveEntry&) {
    return refused();
}

Result<Done, std::string> writeArchiveData(ArchiveWriter&, std::span<const std::uint8_t>) {
    return refused();
}

Result<Done, std::string> endArchiveFile(ArchiveWriter&) {
    return refused();
}

Result<Done, std::string> finishArchive(ArchiveWriter&) {
    return refused();
}

}  // namespace regen
