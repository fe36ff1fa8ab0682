// The archive writer, read back by independent readers: zipinfo, unzip, 7z and Python for ZIP,
// bsdtar, GNU tar, Python, gzip, xz and libarchive's own reader for tar; names, bytes, DOS fields,
// permissions and the attribute byte of every entry, streaming, standard output, and the failures.
#include "archive/archive_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat_images.h"
#include "format/dos_time.h"
#include "test_support.h"

#if REGEN_ARCHIVES
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include "archive_reader.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <thread>
#endif

namespace regen {
namespace {

// Each row gives a name and the format its ending must yield. The ending is matched with its dot,
// so "outzip" gives nothing, and a compressed ending counts only with its tar part: "out.tar.gz"
// would be a tar, "out.gz" is not. The empty name is a valid question with no format as its
// answer.
TEST(ArchiveNames, FormatFollowsTheEndingInAnyCase) {
    struct Case {
        const char* name;
        std::optional<ArchiveFormat> format;
    };
    const Case cases[] = {
        {"out.zip", ArchiveFormat::Zip},
        {"dir/OUT.ZIP", ArchiveFormat::Zip},
        {"out.tar", ArchiveFormat::Tar},
        {"out.Tar.Gz", ArchiveFormat::TarGzip},
        {"out.tgz", ArchiveFormat::TarGzip},
        {"out.tar.xz", ArchiveFormat::TarXz},
        {"OUT.TXZ", ArchiveFormat::TarXz},
        {"out.gz", std::nullopt},
        {"out.xz", std::nullopt},
        {"out.tar.bz2", std::nullopt},
        {"outzip", std::nullopt},
        {"out", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(archiveFormatOfName(c.name), c.format) << c.name;
    }
}

#if !REGEN_ARCHIVES

// In a build without archive support an open must fail before anything else matters, so a plain
// name and descriptor -1 do for every format. The message is the shared constant, which the
// skipped test below prints as well.
TEST(ArchiveWriter, ThisBuildRefusesEveryArchive) {
    EXPECT_FALSE(archivesAreWritten());
    for (ArchiveFormat format :
         {ArchiveFormat::Zip, ArchiveFormat::Tar, ArchiveFormat::TarGzip, ArchiveFormat::TarXz}) {
        auto writer = openArchiveWriter(format, "out.zip", -1);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error(), kNoArchivesText);
    }
}

// Stands in for the reader tests of the other branch, so a run of this build reports them as
// skipped, with the reason, rather than not at all.
TEST(ArchiveWriter, RoundTripsThroughRealReaders) {
    GTEST_SKIP() << kNoArchivesText;
}

#else

using test::BytesVisitor;
using test::findTool;
using test::ReadArchive;
using test::ReadEntry;
using test::readFile;
using test::readWithLibarchive;
using test::RunOutput;
using test::runTool;
using test::TempDir;
using test::toolsAbsence;
using test::fs::path;

// The tar tests loop over these. The three differ in their compression; the entries inside are
// expected to be the same.
constexpr ArchiveFormat kTarFormats[] = {ArchiveFormat::Tar, ArchiveFormat::TarGzip,
                                         ArchiveFormat::TarXz};
// Tests that put one archive per format in a folder count on this array's size and on nameOf
// giving each format a name of its own. A format added here needs its name there too.
constexpr ArchiveFormat kAllFormats[] = {ArchiveFormat::Zip, ArchiveFormat::Tar,
                                         ArchiveFormat::TarGzip, ArchiveFormat::TarXz};

// Gives each format a distinct file name, so archives of all formats can lie in one temporary
// folder. The switch has no default label, which lets a compiler warn when an enumerator is not
// handled; the return after it serves values outside the enumeration.
const char* nameOf(ArchiveFormat format) {
    switch (format) {
        case ArchiveFormat::Zip:
            return "out.zip";
        case ArchiveFormat::Tar:
            return "out.tar";
        case ArchiveFormat::TarGzip:
            return "out.tar.gz";
        case ArchiveFormat::TarXz:
            return "out.tar.xz";
    }
    return "";
}

// One entry of a test archive.
struct Item {
    // Without a trailing slash even for a folder: storedName adds it where a reader shows it,
    // while 7z output and extracted paths are compared with the bare name.
    std::string name;
    bool directory = false;
    // DOS times count in steps of two seconds, so the samples use even seconds; an odd one would
    // not come back as it was given.
    DosDateTime stamp;
    // As the caller gives it. A folder may leave out 0x10, because keptByte adds that bit to what
    // the readers should see.
    std::uint8_t attributes = 0;
    std::string contents;
};

// The host time of a DOS local time, as the caller converts it.
std::time_t hostTime(const DosDateTime& stamp) {
    // std::tm counts years from 1900 and months from 0, so March 1996 becomes 96 and 2.
    std::tm fields{};
    fields.tm_year = stamp.year - 1900;
    fields.tm_mon = stamp.month - 1;
    fields.tm_mday = stamp.day;
    fields.tm_hour = stamp.hour;
    fields.tm_min = stamp.minute;
    fields.tm_sec = stamp.second;
    // -1 lets mktime decide whether summer time holds on that date. A fixed 0 or 1 would shift by
    // an hour the stamps of the other half of the year in zones that have summer time.
    fields.tm_isdst = -1;
    // The result depends on the process's time zone. The tests compare values made and read under
    // one zone, which is why the test that needs another zone sets it in a child process.
    return std::mktime(&fields);
}

// Fills both forms of the time from one stamp: the packed DOS fields, which the ZIP tests look
// for, and the host time, which the tar tests look for. The size must be right before any byte is
// written, because the writer holds the bytes it receives against it.
ArchiveEntry entryOf(const Item& item) {
    ArchiveEntry entry;
    entry.name = item.name;
    entry.directory = item.directory;
    entry.dosDate = packDosDate(item.stamp.year, item.stamp.month, item.stamp.day);
    entry.dosTime = packDosTime(item.stamp.hour, item.stamp.minute, item.stamp.second);
    entry.attributes = item.attributes;
    entry.modified = hostTime(item.stamp);
    entry.size = item.contents.size();
    return entry;
}

bool isReadOnly(const Item& item) {
    return (item.attributes & kAttributeReadOnly) != 0;
}

// The attribute byte an entry keeps: 0x10 with a folder.
std::uint8_t keptByte(const Item& item) {
    // For a folder given as 0x01 this yields 0x11; a folder that already carries the bit, such as
    // one of 0x14, is unchanged, and so is a file's byte.
    return item.directory ? item.attributes | kAttributeDirectory : item.attributes;
}

// Japanese names in files and folders, every attribute bit, both ends of the DOS dates, an
// empty file, and a file of several pieces.
const std::vector<Item>& sampleItems() {
    // Built once and shared, so the bytes written and the bytes expected later are the same
    // object's. The order matters: a folder stands before what it holds, and the tests compare
    // entry i of a reader's listing with item i here.
    static const std::vector<Item> items = {
        {"ソフト", true, {1996, 3, 9, 14, 7, 30}, 0x10, ""},
        {"ソフト/表示.TXT", false, {1980, 1, 1, 0, 0, 0}, 0x21, "表示\r\n"},
        {"ソフト/隠し.SYS", false, {2107, 12, 31, 23, 59, 58}, 0x27, test::randomBytes(3000, 7)},
        {"ソフト/システム", true, {1999, 12, 31, 23, 59, 58}, 0x14, ""},
        {"ソフト/システム/読専", true, {2000, 2, 29, 6, 0, 2}, 0x11, ""},
        {"ソフト/システム/読専/HIDDEN.DAT",
         false,
         {1991, 7, 4, 9, 8, 6},
         0x02,
         test::randomBytes(100000, 8)},
        {"README.DOC", false, {1995, 12, 24, 18, 30, 10}, 0x20, "read me\r\n"},
        {"EMPTY.TXT", false, {2000, 6, 15, 12, 30, 0}, 0x00, ""},
    };
    return items;
}

// Writes `items` to an open writer, a file's bytes in pieces of at most `piece`.
Result<Done, std::string> writeItems(ArchiveWriter& writer, const std::vector<Item>& items,
                                     std::size_t piece = 4096) {
    // Drives the writer in the order it demands: begin, data and end for each file, one call for a
    // folder, and the finish last. The first failure is returned at once, which leaves the archive
    // unfinished.
    for (const Item& item : items) {
        ArchiveEntry entry = entryOf(item);
        if (item.directory) {
            if (auto added = addArchiveDirectory(writer, entry); !added) {
                return added;
            }
            continue;
        }
        if (auto begun = beginArchiveFile(writer, entry); !begun) {
            return begun;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.contents.data());
        // An empty file skips this loop and is ended right after its begin. The 100000 bytes of
        // HIDDEN.DAT go out in 25 pieces of up to 4096: 24 full ones make 98304, and the last has
        // 1696.
        for (std::size_t at = 0; at < item.contents.size(); at += piece) {
            std::size_t count = std::min(piece, item.contents.size() - at);
            if (auto written = writeArchiveData(writer, {bytes + at, count}); !written) {
                return written;
            }
        }
        if (auto ended = endArchiveFile(writer); !ended) {
            return ended;
        }
    }
    return finishArchive(writer);
}

// Writes a whole archive at `target`; the failure text, or empty.
std::string writeArchive(ArchiveFormat format, const path& target,
                         const std::vector<Item>& items = sampleItems()) {
    // A path together with descriptor -1 asks for a file; the standard output tests pass an empty
    // path and a descriptor instead. The writer lives until this function returns, so after a
    // failure it is dropped unfinished here.
    auto writer = openArchiveWriter(format, target.string(), -1);
    if (!writer) {
        return writer.error();
    }
    auto written = writeItems(**writer, items);
    return written ? "" : written.error();
}

mode_t creationMask() {
    // umask can be read only by setting it, so it is set to 0 and put back at once. No other
    // thread should create files between the two calls, for they would get no mask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Hidden files are listed too, which lets the tests notice a writer's temporary file. The order is
// whatever the file system gives, so callers compare a count or a list of at most one name.
std::vector<std::string> folderListing(const path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : test::fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The name an entry carries in an archive: a folder's with its slash.
std::string storedName(const Item& item) {
    // "ソフト" as a folder is stored as "ソフト/", and a file keeps its name as it is. This is also what
    // keeps a file and a folder of one name apart in a ZIP.
    return item.directory ? item.name + "/" : item.name;
}

// "drwxr-xr-x" and the like.
std::string modeText(mode_t type, mode_t permissions) {
    std::string text = type == AE_IFDIR ? "d" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        // The mask runs from the owner's read bit, 0400, down to the others' execute bit, 0001, in
        // step with the letters. For 0644 the bits 0400, 0200, 0040 and 0004 are set, which gives
        // "rw-r--r--".
        text += (permissions & (0400 >> bit)) != 0 ? letters[bit] : '-';
    }
    return text;
}

// The permissions the writer gives an item: a read-only file loses its write bits.
mode_t writtenPermissions(const Item& item) {
    // The read-only bit of a folder does not touch its permissions: 読専 with 0x11 still gets 0755,
    // while 表示.TXT with 0x21 gets 0444. The attribute byte itself travels apart from them, as an
    // extended attribute.
    if (item.directory) {
        return 0755;
    }
    return isReadOnly(item) ? 0444 : 0644;
}

// The blocks of `zipinfo -v` or `7z l -slt`, cut before each line starting with `marker`.
std::vector<std::string> blocksOf(const std::string& text, const std::string& marker) {
    std::vector<std::string> blocks;
    // Text before the first marker is dropped, and no marker at all gives an empty list. The
    // marker must not be empty, or the search would find the same place again and never advance.
    std::size_t at = text.find(marker);
    while (at != std::string::npos) {
        std::size_t next = text.find(marker, at + marker.size());
        // The last block has no marker after it, so npos is passed on as the length and takes the
        // rest of the text.
        blocks.push_back(text.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    return blocks;
}

// The value of the line "Key = value" in a block of `7z l -slt`.
std::string sevenZipField(const std::string& block, const std::string& key) {
    // The newline in front ties the key to the start of a line, so asking for "Size" does not find
    // "Packed Size".
    std::size_t at = block.find("\n" + key + " = ");
    if (at == std::string::npos) {
        // A missing line must differ from an empty value: the test expects "Characteristics" to be
        // present and empty for an ASCII name, which "(none)" would fail.
        return "(none)";
    }
    // Steps over the newline, the key and " = ", which is the key's length plus 1 and 3; for
    // "Size" that makes 8.
    at += key.size() + 4;
    std::string value = block.substr(at, block.find('\n', at) - at);
    while (!value.empty() && value.back() == ' ') {
        value.pop_back();
    }
    return value;
}

// 7-Zip's letters for an attribute byte.
std::string sevenZipLetters(std::uint8_t attributes) {
    std::string letters;
    // The letters come out in the order of this table, which has to be the order 7z prints them
    // in: 0x27 gives "RHSA" and 0x14 gives "SD".
    const std::pair<std::uint8_t, char> bits[] = {
        {0x01, 'R'}, {0x02, 'H'}, {0x04, 'S'}, {0x10, 'D'}, {0x20, 'A'}};
    for (auto [bit, letter] : bits) {
        if ((attributes & bit) != 0) {
            letters += letter;
        }
    }
    return letters;
}

bool isAscii(const std::string& text) {
    for (char c : text) {
        // Where char is signed, a byte of 0x80 or more is negative and would pass for ASCII
        // without the cast. Each byte of a multi-byte UTF-8 character is at least 0x80, so one
        // such character is enough to answer false.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

using test::zipinfoTime;

std::string hexByte(std::uint8_t value) {
    // Two digits with a leading zero, as zipinfo prints the byte: 0x02 becomes "02", and an entry
    // with no attributes "00".
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

TEST(ZipArchive, ZipinfoAndSevenZipSeeEachEntrysDosFields) {
    // The text names what is absent and is empty when the tools are there, so a machine without
    // them skips the test rather than failing it.
    if (std::string missing = toolsAbsence({"zipinfo", "7z"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    TempDir dir;
    path archivePath = dir.path / "out.zip";
    ASSERT_EQ(writeArchive(ArchiveFormat::Zip, archivePath), "");

    RunOutput info = runTool("zipinfo", {"-v", archivePath.string()});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    // There is one block per record of the central directory, in its order, which is the order of
    // writing; block i therefore belongs to item i.
    std::vector<std::string> blocks = blocksOf(info.out, "Central directory entry #");
    const std::vector<Item>& items = sampleItems();
    ASSERT_EQ(blocks.size(), items.size()) << info.out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const std::string& block = blocks[i];
        SCOPED_TRACE(item.name);
        // The indent before and the newline after make this match a whole line. Without the
        // newline, "ソフト/" would also be found in the line of "ソフト/表示.TXT".
        EXPECT_NE(block.find("\n  " + storedName(item) + "\n"), std::string::npos) << block;
        EXPECT_NE(block.find("operating system of origin:      NTFS"), std::string::npos) << block;
        EXPECT_NE(block.find("(DOS date/time):          " + zipinfoTime(item.stamp) + "\n"),
                  std::string::npos)
            << block;
        EXPECT_NE(block.find("MS-DOS file attributes (" + hexByte(keptByte(item)) + " hex)"),
                  std::string::npos)
            << block;
        // A folder and an empty file have nothing to compress and are expected as stored entries;
        // the Python check of the next test makes the same distinction with the method numbers 8
        // and 0.
        bool deflated = !item.directory && !item.contents.empty();
        EXPECT_NE(block.find(deflated ? "compression method:                             deflated"
                                      : "compression method:                             none"),
                  std::string::npos)
            << block;
    }

    RunOutput listed = runTool("7z", {"l", "-slt", archivePath.string()});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::vector<std::string> entries = blocksOf(listed.out, "\nPath = ");
    ASSERT_EQ(entries.size(), items.size() + 1) << listed.out;  // the archive's own block first
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const std::string& block = entries[i + 1];
        SCOPED_TRACE(item.name);
        // The marker "\nPath = " is 8 characters long, and the search starts at 1 to pass the
        // newline that opens the block. For README.DOC the next newline is at 18, which leaves 10
        // characters of name. 7z shows a folder without its slash, hence the item's own name.
        EXPECT_EQ(block.substr(8, block.find('\n', 1) - 8), item.name);
        EXPECT_EQ(sevenZipField(block, "Attributes"), sevenZipLetters(keptByte(item)));
        EXPECT_EQ(sevenZipField(block, "Characteristics"), isAscii(item.name) ? "" : "UTF8");
        EXPECT_EQ(sevenZipField(block, "Size"), std::to_string(item.contents.size()));
    }
}

// Runs a Python program over `archive`: what it printed, or its failure.
std::string pythonOver(const std::string& program, const path& archive) {
    // The archive's path reaches the program as sys.argv[1]. A failure comes back as text in place
    // of the output, so the caller's comparison fails and shows Python's own message.
    RunOutput run = runTool("python3", {"-c", program, archive.string()});
    return run.exitCode == 0 ? run.out : "python3 failed: " + run.err;
}

TEST(ZipArchive, UnzipAndPythonRestoreBytesTimesAndPermissions) {
    if (std::string missing = toolsAbsence({"unzip", "python3"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    TempDir dir;
    path archivePath = dir.path / "out.zip";
    ASSERT_EQ(writeArchive(ArchiveFormat::Zip, archivePath), "");
    path out = dir.path / "out";
    RunOutput unzipped = runTool("unzip", {"-q", archivePath.string(), "-d", out.string()});
    ASSERT_EQ(unzipped.exitCode, 0) << unzipped.err;
    // unzip gives a DOS entry the permissions of its attribute byte: write permission unless
    // read-only, search permission for a folder, less the umask.
    const mode_t mask = creationMask();
    for (const Item& item : sampleItems()) {
        SCOPED_TRACE(item.name);
        path extracted = out / item.name;
        struct stat facts {};
        ASSERT_EQ(::lstat(extracted.c_str(), &facts), 0);
        // README.DOC with 0x20 gets 0666, which a umask of 022 turns into 0644. The folder 読専 with
        // 0x11 gets 0444 | 0111 = 0555, unlike in a tar, where a read-only folder keeps 0755.
        mode_t expected = (isReadOnly(item) ? 0444 : 0666) | (item.directory ? 0111 : 0);
        EXPECT_EQ(facts.st_mode & 07777, expected & ~mask);
        EXPECT_EQ(S_ISDIR(facts.st_mode), item.directory);
        // Among the samples this leaves out 隠し.SYS of 2107 alone; its date is still checked field
        // by field through zipfile below.
        if (item.stamp.year < 2100) {  // unzip takes 2100 for a leap year
            EXPECT_EQ(facts.st_mtime, hostTime(item.stamp));
        }
        if (!item.directory) {
            EXPECT_EQ(readFile(extracted), item.contents);
        }
    }

    RunOutput tested = runTool("unzip", {"-tq", archivePath.string()});
    EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
    // zipfile: name, DOS time, made by NTFS (11), attribute byte, the UTF-8 flag of a
    // non-ASCII name, the method (stored for a folder and an empty file), and the bytes.
    std::string expected;
    for (const Item& item : sampleItems()) {
        const DosDateTime& t = item.stamp;
        bool deflated = !item.directory && !item.contents.empty();
        // README.DOC, for instance, gives "README.DOC (1995, 12, 24, 18, 30, 10) 11 32 0 8 9": its
        // attribute byte 0x20 in decimal, no UTF-8 flag, deflated, 9 bytes.
        expected += storedName(item) + " (" + std::to_string(t.year) + ", " +
                    std::to_string(t.month) + ", " + std::to_string(t.day) + ", " +
                    std::to_string(t.hour) + ", " + std::to_string(t.minute) + ", " +
                    std::to_string(t.second) + ") 11 " + std::to_string(keptByte(item)) + " " +
                    (isAscii(item.name) ? "0" : "2048") + " " + (deflated ? "8" : "0") + " " +
                    std::to_string(item.contents.size()) + "\n";
    }
    // testzip reads every entry against its checksum and returns None when it finds no bad one.
    expected += "None\n";
    EXPECT_EQ(pythonOver("import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "for i in z.infolist():\n"
                         "    print(i.filename, i.date_time, i.create_system, i.external_attr,\n"
                         "          i.flag_bits & 0x800, i.compress_type, len(z.read(i)))\n"
                         "print(z.testzip())\n",
                         archivePath),
              expected);
}

// Whether the file system of `folder` keeps user extended attributes.
bool keepsUserXattrs(const path& folder) {
    // Asking the file system itself is the sure way: support depends on its type and how it is
    // mounted. The probe is removed again, so the folder is left as it was found.
    path probe = folder / "xattr-probe";
    test::writeFile(probe, "");
    bool kept = ::setxattr(probe.c_str(), "user.regen-probe", "1", 1, 0) == 0;
    test::fs::remove(probe);
    return kept;
}

std::string xattrOf(const path& file, const char* name) {
    // lgetxattr fails for an absent attribute and also for a value longer than this buffer; both
    // show as "(none)". The value has no terminator, so its length comes from the return value. A
    // symbolic link would be looked at itself, not followed.
    char value[256];
    ssize_t length = ::lgetxattr(file.c_str(), name, value, sizeof value);
    return length < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(length));
}

// Checks what a tar reader restored in `out` with -p: each item's type, permissions as they
// are, bytes, time (a folder's only with `folderTimes`) and attribute byte (with `xattrs`).
void expectRestored(const path& out, const std::vector<Item>& items, bool folderTimes,
                    bool xattrs) {
    // A failed ASSERT leaves this function but not its caller, so a test goes on to its next step
    // after a missing file. No umask is taken off the permissions, because the callers extract
    // with -p.
    for (const Item& item : items) {
        SCOPED_TRACE(item.name);
        path file = out / item.name;
        struct stat facts {};
        ASSERT_EQ(::lstat(file.c_str(), &facts), 0);
        EXPECT_EQ(S_ISDIR(facts.st_mode), item.directory);
        EXPECT_EQ(facts.st_mode & 07777, writtenPermissions(item));
        if (folderTimes || !item.directory) {
            EXPECT_EQ(facts.st_mtime, hostTime(item.stamp));
        }
        if (xattrs) {
            EXPECT_EQ(xattrOf(file, kDosAttributeXattr), dosAttributeText(keptByte(item)));
        }
        if (!item.directory) {
            EXPECT_EQ(readFile(file), item.contents);
        }
    }
}

TEST(TarArchive, BsdtarListsAndRestoresEveryEntryWithItsAttributeByte) {
    if (std::string missing = toolsAbsence({"bsdtar"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    TempDir dir;
    if (!keepsUserXattrs(dir.path)) {
        GTEST_SKIP() << "the temporary folder's file system keeps no user extended attributes";
    }
    for (ArchiveFormat format : kTarFormats) {
        SCOPED_TRACE(nameOf(format));
        path archivePath = dir.path / nameOf(format);
        ASSERT_EQ(writeArchive(format, archivePath), "");

        RunOutput listed = runTool("bsdtar", {"-tvf", archivePath.string()});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < listed.out.size();) {
            std::size_t end = listed.out.find('\n', at);
            lines.push_back(listed.out.substr(at, end - at));
            at = end + 1;
        }
        const std::vector<Item>& items = sampleItems();
        ASSERT_EQ(lines.size(), items.size()) << listed.out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            std::string mode =
                modeText(item.directory ? AE_IFDIR : AE_IFREG, writtenPermissions(item));
            // Only the start and the end of the line are compared. The columns between them, such
            // as owner and date, depend on the machine and the tool's own layout.
            EXPECT_EQ(lines[i].substr(0, mode.size()), mode) << lines[i];
            // (Built in two steps: g++ 12 takes " " + name for an overlapping copy.)
            std::string ending = " ";
            ending += storedName(item);
            EXPECT_TRUE(lines[i].ends_with(ending)) << lines[i];
        }

        // Each format is extracted into a folder of its own, so a file left by the round before
        // cannot stand in for one that this round failed to restore.
        path out = dir.path / (std::string("x-") + nameOf(format));
        test::fs::create_directory(out);
        RunOutput extracted =
            runTool("bsdtar", {"--xattrs", "-xpf", archivePath.string(), "-C", out.string()});
        ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
        // bsdtar is held to folder times as well, which the GNU tar test has to leave out.
        expectRestored(out, items, true, true);
    }
}

TEST(TarArchive, LibarchiveReadsPaxHeadersWithNamesTimesAndTheAttribute) {
    TempDir dir;
    // The expected filter shows that the stream is compressed as its format says; comparing
    // entries alone would not, since libarchive detects the compression by itself.
    const std::pair<ArchiveFormat, int> filters[] = {
        {ArchiveFormat::Tar, ARCHIVE_FILTER_NONE},
        {ArchiveFormat::TarGzip, ARCHIVE_FILTER_GZIP},
        {ArchiveFormat::TarXz, ARCHIVE_FILTER_XZ},
    };
    for (auto [format, filter] : filters) {
        SCOPED_TRACE(nameOf(format));
        path archivePath = dir.path / nameOf(format);
        ASSERT_EQ(writeArchive(format, archivePath), "");
        // Without a visitor each entry keeps its bytes whole, which the comparison of the contents
        // below needs.
        ReadArchive read = readWithLibarchive(archivePath);
        ASSERT_EQ(read.error, "");
        EXPECT_EQ(read.filter, filter);
        const std::vector<Item>& items = sampleItems();
        ASSERT_EQ(read.entries.size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            const ReadEntry& entry = read.entries[i];
            SCOPED_TRACE(item.name);
            // Every entry has a pax header: its attribute is in one.
            EXPECT_EQ(entry.format, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE);
            EXPECT_EQ(entry.name, storedName(item));
            EXPECT_EQ(entry.type, item.directory ? AE_IFDIR : AE_IFREG);
            EXPECT_EQ(entry.permissions, writtenPermissions(item));
            EXPECT_EQ(entry.modified, hostTime(item.stamp));
            EXPECT_EQ(entry.size, static_cast<std::int64_t>(item.contents.size()));
            EXPECT_EQ(entry.contents, item.contents);
            // The whole map is compared, so an extra attribute on an entry fails the test just as
            // a missing or wrong one does.
            std::map<std::string, std::string> xattrs{
                {kDosAttributeXattr, dosAttributeText(keptByte(item))}};
            EXPECT_EQ(entry.xattrs, xattrs);
        }
    }
}

TEST(ZipArchive, DosFieldsStayExactWhereLocalTimeCannotHoldThem) {
    if (std::string missing = toolsAbsence({"zipinfo"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    TempDir dir;
    path archivePath = dir.path / "out.zip";
    // Eastern time skips 02:00 to 03:00 on 2021-03-14; a seconds field of 30 means 60 s, and a
    // month of 13 has no day at all. The writer runs in a child, whose time zone that is.
    struct Stamp {
        const char* name;
        // Both fields are kept packed, because a real date and time cannot express some of these
        // stamps.
        std::uint16_t date;
        std::uint16_t time;
        // Written out by hand rather than made from the fields, so that the expected text does not
        // rest on the packing functions.
        const char* shown;
    };
    // The seconds field is the low five bits and counts in twos, so or-ing in 30 makes 60 seconds.
    // The last date is packed by hand: 41 years after 1980 is 2021, then month 13 and day 1;
    // zipinfo prints the number where a month has no name.
    const Stamp stamps[] = {
        {"gap", packDosDate(2021, 3, 14), packDosTime(2, 30, 0), "2021 Mar 14 02:30:00"},
        {"sixty", packDosDate(2021, 1, 1), packDosTime(23, 59, 0) | 30u, "2021 Jan 1 23:59:60"},
        {"month13", (41 << 9) | (13 << 5) | 1, packDosTime(1, 0, 0), "2021 013 1 01:00:00"},
    };
    // A child can change its time zone without moving hostTime in this process. It ends with
    // _exit, so neither the test framework nor the destructor of the temporary folder runs a
    // second time there; its result reaches the parent as the exit code.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        ::tzset();
        auto writer = openArchiveWriter(ArchiveFormat::Zip, archivePath.string(), -1);
        // Every later step tests this flag first, so a failed open is never dereferenced. The
        // child cannot report through the test macros, and its steps are folded into this one
        // value instead.
        bool written = writer.ok();
        for (const Stamp& stamp : stamps) {
            ArchiveEntry entry;
            entry.name = stamp.name;
            entry.dosDate = stamp.date;
            entry.dosTime = stamp.time;
            written =
                written && beginArchiveFile(**writer, entry).ok() && endArchiveFile(**writer).ok();
        }
        written = written && finishArchive(**writer).ok();
        ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit code means something only for a child that ended by
    // itself; one killed by a signal fails here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    RunOutput info = runTool("zipinfo", {"-v", archivePath.string()});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    std::vector<std::string> blocks = blocksOf(info.out, "Central directory entry #");
    ASSERT_EQ(blocks.size(), std::size(stamps));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_NE(blocks[i].find(std::string("(DOS date/time):          ") + stamps[i].shown),
                  std::string::npos)
            << blocks[i];
    }
}

TEST(ZipArchive, ManyEntriesTakeTheZip64EndRecordAndKeepTheirTimes) {
    // More entries than the plain end record can count: the ZIP64 end record and its locator
    // carry the count, which unzip, Python's zipfile and libarchive all take.
    if (std::string missing = toolsAbsence({"unzip", "python3"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    // The plain end record counts entries in 16 bits, so at most 65535; 66000 is clearly past
    // that.
    constexpr int kEntries = 66000;
    TempDir dir;
    path target = dir.path / "out.zip";
    std::vector<Item> items;
    for (int i = 0; i < kEntries; ++i) {
        std::string name = "F";
        name += std::to_string(i);
        // The index is spread over one day as a time, with the seconds rounded down to even ones.
        // Entry 65999 gets 18:19:58: 65999 / 3600 is 18, 1099 % 60 is 19, and 59 becomes 58. The
        // Python program below repeats the same sum.
        items.push_back(
            {name, false, {2001, 1, 1, i / 3600, i / 60 % 60, i % 60 / 2 * 2}, 0x20, ""});
    }
    ASSERT_EQ(writeArchive(ArchiveFormat::Zip, target, items), "");
    EXPECT_NE(readFile(target).find("PK\x06\x07"), std::string::npos);  // the ZIP64 locator
    ReadArchive read = readWithLibarchive(target);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.entries.size(), items.size());
    // Mismatches are counted and checked once, so a systematic error gives one failure and not
    // tens of thousands.
    int wrong = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        wrong += read.entries[i].name != items[i].name ||
                 read.entries[i].modified != hostTime(items[i].stamp);
    }
    EXPECT_EQ(wrong, 0);

    RunOutput tested = runTool("unzip", {"-tq", target.string()});
    EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
    // zipfile: the count, every entry's time, and the last entry's bytes checked.
    RunOutput python =
        runTool("python3",
                {"-c",
                 "import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "infos = z.infolist()\n"
                 "bad = [i.filename for n, i in enumerate(infos)\n"
                 "       if i.filename != 'F%d' % n or\n"
                 "       i.date_time != (2001, 1, 1, n // 3600, n // 60 % 60, n % 60 // 2 * 2)]\n"
                 "print(len(infos), len(bad), z.testzip())\n",
                 target.string()});
    EXPECT_EQ(python.exitCode, 0) << python.err;
    // The line reads: all entries listed, none with a wrong name or time, and no entry whose bytes
    // fail their checksum.
    EXPECT_EQ(python.out, std::to_string(kEntries) + " 0 None\n");
}

// Bytes of a large file, made again piece by piece for the check: a random walk over 64
// letters, which deflate and xz shrink somewhat.
void fillPiece(std::uint64_t& state, std::uint8_t* bytes, std::size_t count) {
    // Each byte advances the state once, so the stream depends on the starting state and not on
    // how it is cut into pieces; writer and checker agree if both start alike. The state must not
    // be 0, which the shifts would leave at 0 for good. The bytes run from '0' to 'o', six random
    // bits in each.
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = static_cast<std::uint8_t>('0' + (state & 0x3F));
    }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro. Its bookkeeping adds to the resident memory, so
// the streaming test leaves out its memory bound when this is true.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature instead. The question stands in an #if of its own because a
// compiler without __has_feature could not parse it in the line above.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A figure of this process's /proc/self/status ("VmRSS", "VmHWM"), in KiB.
long statusKilobytes(const char* key) {
    // Gives -1 when the file cannot be opened or holds no such key.
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long value = -1;
    std::size_t length = std::strlen(key);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        // The colon after the key keeps a longer key with the same start from matching. strtol
        // then skips the blanks and stops before the unit, so "VmHWM:   5120 kB" gives 5120.
        if (std::strncmp(line, key, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
        }
    }
    std::fclose(status);
    return value;
}

TEST(ArchiveWriter, LargeFileStreamsThroughInBoundedMemory) {
    // The size must be a multiple of the piece, since whole pieces are written and the writer
    // refuses bytes past the declared size: 33554432 / 65536 is exactly 512 pieces.
    constexpr std::uint64_t kSize = 32ull << 20;
    constexpr std::size_t kPiece = 64 * 1024;
    // The file's bytes never sit in memory whole: a child writes them, and its resident memory
    // grows by far less than the file's size (here by 1 MiB, by 4 MiB with xz).
    constexpr long kBoundKilobytes = 12 * 1024;
    TempDir dir;
    for (ArchiveFormat format : kAllFormats) {
        SCOPED_TRACE(nameOf(format));
        path archivePath = dir.path / nameOf(format);
        // A pipe carries the child's figure back, because an exit code has room for only eight
        // bits.
        int growth[2];
        ASSERT_EQ(::pipe(growth), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Taken before the writer is opened, so that what this process already held is not
            // charged to the writer.
            long start = statusKilobytes("VmRSS");
            auto writer = openArchiveWriter(format, archivePath.string(), -1);
            ArchiveEntry entry;
            entry.name = "大きい/LARGE.BIN";
            entry.size = kSize;
            bool written = writer.ok() && beginArchiveFile(**writer, entry).ok();
            std::vector<std::uint8_t> piece(kPiece);
            std::uint64_t state = 88172645463325252ull;
            // The condition also stops the loop at the first refused piece, and with a failed open
            // or begin it does not run at all.
            for (std::uint64_t at = 0; written && at < kSize; at += kPiece) {
                fillPiece(state, piece.data(), piece.size());
                written = writeArchiveData(**writer, piece).ok();
            }
            written = written && endArchiveFile(**writer).ok() && finishArchive(**writer).ok();
            // The peak is used and not the final figure, so a large buffer that was freed again
            // before the end still counts.
            long grown = statusKilobytes("VmHWM") - start;
            bool told = ::write(growth[1], &grown, sizeof grown) == sizeof grown;
            ::_exit(written && told ? 0 : 1);
        }
        ::close(growth[1]);
        // The parent has closed its own writing end before this read. Were it still open, a child
        // that died without writing would leave the read waiting forever instead of giving end of
        // file.
        long grown = -1;
        bool told = ::read(growth[0], &grown, sizeof grown) == sizeof grown;
        ::close(growth[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && told);
        if (!kSanitized) {
            EXPECT_LT(grown, kBoundKilobytes);
        }

        // The same starting state as in the child, so the expected bytes are made afresh and the
        // file need not be held whole here either.
        std::uint64_t state = 88172645463325252ull;
        std::vector<std::uint8_t> expected;
        std::uint64_t compared = 0;
        bool same = true;
        ReadArchive read = readWithLibarchive(archivePath, [&](const ReadEntry&, const char* bytes,
                                                               std::size_t count) {
            for (std::size_t i = 0; i < count; ++i, ++compared) {
                // libarchive hands over blocks of its own sizes, so the expected piece is renewed
                // by the running count and not per call. The count continues across calls and is
                // checked against the full size at the end.
                if (compared % kPiece == 0) {
                    expected.resize(kPiece);
                    fillPiece(state, expected.data(), expected.size());
                }
                same = same && static_cast<std::uint8_t>(bytes[i]) == expected[compared % kPiece];
            }
        });
        ASSERT_EQ(read.error, "");
        ASSERT_EQ(read.entries.size(), 1u);
        EXPECT_EQ(read.entries[0].name, "大きい/LARGE.BIN");
        EXPECT_EQ(compared, kSize);
        EXPECT_TRUE(same);
        // A plain tar adds headers and padding to the file and is larger than it; the other
        // formats must come out smaller, which shows that they compress.
        if (format != ArchiveFormat::Tar) {
            EXPECT_LT(test::fs::file_size(archivePath), kSize);
        }
    }
}

TEST(ArchiveWriter, ADroppedWriterLeavesNothingAndAnOldFileAsItWas) {
    TempDir dir;
    for (ArchiveFormat format : kAllFormats) {
        SCOPED_TRACE(nameOf(format));
        for (bool oldFile : {false, true}) {
            path folder = dir.path / (std::string(oldFile ? "old-" : "new-") + nameOf(format));
            test::fs::create_directory(folder);
            path target = folder / nameOf(format);
            if (oldFile) {
                test::writeFile(target, "the old archive");
            }
            {
                // The block around the writer is what drops it: the checks after the closing brace
                // need its destructor to have run.
                auto writer = openArchiveWriter(format, target.string(), -1);
                ASSERT_TRUE(writer) << writer.error();
                std::vector<Item> items(sampleItems().begin(), sampleItems().begin() + 2);
                ASSERT_TRUE(addArchiveDirectory(**writer, entryOf(items[0])));
                ArchiveEntry large = entryOf(items[1]);
                // The declared size is raised to 1 MiB and half of it is written, so the writer is
                // dropped in the middle of a file, with bytes already taken in.
                large.size = 1 << 20;
                ASSERT_TRUE(beginArchiveFile(**writer, large));
                std::vector<std::uint8_t> half(large.size / 2, 'x');
                ASSERT_TRUE(writeArchiveData(**writer, half));
                // Until its finish the archive is a hidden file beside its place.
                EXPECT_EQ(folderListing(folder).size(), oldFile ? 2u : 1u);
            }
            // With no earlier file the folder must be empty again, and with one it must hold that
            // file alone, so the temporary file is gone in both cases.
            std::vector<std::string> expected;
            if (oldFile) {
                expected.push_back(nameOf(format));
            }
            EXPECT_EQ(folderListing(folder), expected);
            if (oldFile) {
                EXPECT_EQ(readFile(target), "the old archive");
            }
        }
    }
}

TEST(ArchiveWriter, APathThatCannotBeWrittenSaysWhy) {
    TempDir dir;
    for (ArchiveFormat format : kAllFormats) {
        SCOPED_TRACE(nameOf(format));
        // The parent folder does not exist, so the failure comes at the open and carries the
        // system's reason, not at the first write or at the finish.
        path missing = dir.path / "missing" / nameOf(format);
        auto writer = openArchiveWriter(format, missing.string(), -1);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error(),
                  "cannot create " + missing.string() + ": No such file or directory");

        auto onFolder = openArchiveWriter(format, dir.path.string(), -1);
        ASSERT_FALSE(onFolder);
        EXPECT_EQ(onFolder.error(), "cannot create " + dir.path.string() + ": it is a folder");

        // Descriptor 1000 is taken to be one that this process does not have open. An empty path
        // selects standard output, and the message speaks of that rather than of a file.
        auto closed = openArchiveWriter(format, "", 1000);
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error(), "cannot write standard output: it is not open");
    }
    // None of the refused opens may leave a temporary file behind, including the one whose target
    // is this folder itself.
    EXPECT_TRUE(folderListing(dir.path).empty());
}

// Everything written to a pipe, read on a thread of its own while `write` runs.
std::string throughPipe(const std::function<void(int)>& write) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return {};
    }
    std::string received;
    // A pipe holds a limited amount, and a writer blocks once it is full. Without a reader running
    // at the same time, an archive larger than that would stop the test for good.
    std::thread reader([&] {
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(got));
        }
    });
    write(ends[1]);
    ::close(ends[1]);
    // The order counts: closing the writing end gives the reader its end of file, the join then
    // waits for the last bytes, and only after it may `received` be used by this thread.
    reader.join();
    ::close(ends[0]);
    return received;
}

TEST(ArchiveWriter, WritesToStandardOutputThroughAPipe) {
    TempDir dir;
    for (ArchiveFormat format : kAllFormats) {
        SCOPED_TRACE(nameOf(format));
        std::string failure;
        std::string bytes = throughPipe([&](int fd) {
            auto writer = openArchiveWriter(format, "", fd);
            // The callback returns nothing, so its failure is carried out in a captured string and
            // asserted once the pipe is closed.
            if (!writer) {
                failure = writer.error();
                return;
            }
            // Pieces of 1000 bytes, unlike the 4096 of the file tests, so the result is also shown
            // not to depend on where the caller cuts.
            auto written = writeItems(**writer, sampleItems(), 1000);
            failure = written ? "" : written.error();
        });
        ASSERT_EQ(failure, "");
        path received = dir.path / nameOf(format);
        test::writeFile(received, bytes);
        ReadArchive read = readWithLibarchive(received);
        ASSERT_EQ(read.error, "");
        ASSERT_EQ(read.entries.size(), sampleItems().size());
        for (std::size_t i = 0; i < read.entries.size(); ++i) {
            EXPECT_EQ(read.entries[i].name, storedName(sampleItems()[i]));
            EXPECT_EQ(read.entries[i].contents, sampleItems()[i].contents);
        }
    }
    EXPECT_EQ(folderListing(dir.path).size(), std::size(kAllFormats));  // no file beside them
}

TEST(ArchiveWriter, ADroppedWriterOnStandardOutputEndsNoWholeArchive) {
    TempDir dir;
    for (ArchiveFormat format : kAllFormats) {
        SCOPED_TRACE(nameOf(format));
        // The ASSERTs in this callback leave the callback alone, so throughPipe still closes its
        // ends and joins its thread. The writer is dropped as the callback returns, before the
        // pipe is closed, so anything it wrote on being dropped would be among these bytes.
        std::string bytes = throughPipe([&](int fd) {
            auto writer = openArchiveWriter(format, "", fd);
            ASSERT_TRUE(writer);
            ArchiveEntry entry;
            entry.name = "HALF.BIN";
            entry.size = 8 << 20;  // xz keeps up to 2 MiB before its first output
            ASSERT_TRUE(beginArchiveFile(**writer, entry));
            // Half of 8 MiB is 4 MiB, more than xz holds back, and the bytes are random enough
            // that the compressed formats have output to show before the drop.
            std::vector<std::uint8_t> half(entry.size / 2);
            std::uint64_t state = 1;
            fillPiece(state, half.data(), half.size());
            ASSERT_TRUE(writeArchiveData(**writer, half));
        });
        if (format == ArchiveFormat::Zip) {
            EXPECT_EQ(bytes, "");  // a ZIP reaches the descriptor only at its finish
            continue;
        }
        // The stream stops inside the file, and every reader says so.
        EXPECT_FALSE(bytes.empty());
        path received = dir.path / nameOf(format);
        test::writeFile(received, bytes);
        EXPECT_NE(readWithLibarchive(received).error, "");
    }
}

TEST(ArchiveWriter, RefusesUnsafeNamesWrongSizesAndCallsOutOfOrder) {
    TempDir dir;
    struct Case {
        const char* label;
        // Makes the calls of one case and returns the first failure among them.
        std::function<Result<Done, std::string>(ArchiveWriter&)> calls;
        std::string failure;  // after "cannot add the file NAME to PATH: ", or whole
    };
    auto fileNamed = [](std::string name) {
        // The name is captured by value, because the parameter is gone by the time the case is
        // run. A name must be refused at the begin, so nothing is written after it.
        return [name](ArchiveWriter& writer) {
            ArchiveEntry entry;
            entry.name = name;
            return beginArchiveFile(writer, entry);
        };
    };
    // Declares one size and writes another. With 3 and 2 the write itself is in order, and the
    // shortfall can be seen only at the end; with 3 and 4 the surplus byte is the failure.
    auto sized = [](std::uint64_t size, std::size_t written) {
        return [size, written](ArchiveWriter& writer) -> Result<Done, std::string> {
            ArchiveEntry entry;
            entry.name = "F";
            entry.size = size;
            if (auto begun = beginArchiveFile(writer, entry); !begun) {
                return begun;
            }
            std::vector<std::uint8_t> bytes(written, 'b');
            if (auto put = writeArchiveData(writer, bytes); !put) {
                return put;
            }
            return endArchiveFile(writer);
        };
    };
    // The expected texts also fix how an odd name is shown: a control character or a stray byte
    // appears as an escape such as \x1b. The two bytes 0x95 0x5c include a backslash as well, yet
    // the failure must name the encoding.
    const Case cases[] = {
        {"parent", fileNamed("a/../b"),
         "cannot add the file a/../b to %: its name has an "
         "empty, \".\" or \"..\" component"},
        {"absolute", fileNamed("/etc/x"), "cannot add the file /etc/x to %: its name is absolute"},
        {"empty component", fileNamed("a//b"),
         "cannot add the file a//b to %: its name has an empty, \".\" or \"..\" component"},
        {"backslash", fileNamed("a\\b"),
         "cannot add the file a\\b to %: its name holds a "
         "backslash"},
        {"control", fileNamed("a\x1b[2Jb"),
         "cannot add the file a\\x1b[2Jb to %: its name holds a control character"},
        {"not UTF-8", fileNamed("\x95\x5c"),
         "cannot add the file \\x95\\ to %: its name is not UTF-8"},
        {"no name", fileNamed(""), "cannot add a file to %: it has no name"},
        {"too many bytes", sized(3, 4),
         "cannot add the file F to %: it has more than the 3 bytes of its size"},
        {"too few bytes", sized(3, 2),
         "cannot add the file F to %: it ended after 2 of the 3 bytes of its size"},
        {"data without a file",
         [](ArchiveWriter& writer) {
             std::vector<std::uint8_t> bytes(1, 'b');
             return writeArchiveData(writer, bytes);
         },
         "cannot write to %: no file is begun"},
        {"finish inside a file",
         [](ArchiveWriter& writer) -> Result<Done, std::string> {
             ArchiveEntry entry;
             entry.name = "OPEN";
             entry.size = 1;
             if (auto begun = beginArchiveFile(writer, entry); !begun) {
                 return begun;
             }
             return finishArchive(writer);
         },
         "cannot add to %: the file OPEN is not ended"},
    };
    for (ArchiveFormat format : kAllFormats) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nameOf(format)) + ": " + c.label);
            path target = dir.path / nameOf(format);
            // Every case gets a fresh writer, since a writer that has failed once answers with
            // that failure from then on.
            auto writer = openArchiveWriter(format, target.string(), -1);
            ASSERT_TRUE(writer) << writer.error();
            auto outcome = c.calls(**writer);
            ASSERT_FALSE(outcome);
            std::string expected = c.failure;
            // The first '%' stands for the archive's path, which is known only here; each expected
            // text holds one.
            expected.replace(expected.find('%'), 1, target.string());
            EXPECT_EQ(outcome.error(), expected);
            // The first failure stands: the archive cannot be finished after it.
            auto finished = finishArchive(**writer);
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error(), expected);
            // Drops the writer at once, so its temporary file must be gone before the listing and
            // before the next case opens the same path.
            writer->reset();
            EXPECT_TRUE(folderListing(dir.path).empty());
        }
    }
}

TEST(ZipArchive, ANameTwiceIsRefused) {
    TempDir dir;
    path target = dir.path / "out.zip";
    auto writer = openArchiveWriter(ArchiveFormat::Zip, target.string(), -1);
    ASSERT_TRUE(writer);
    ArchiveEntry entry;
    entry.name = "SAME";
    ASSERT_TRUE(beginArchiveFile(**writer, entry));
    ASSERT_TRUE(endArchiveFile(**writer));
    // A folder's name is its own with a '/': no file's.
    ArchiveEntry folder = entry;
    folder.directory = true;
    ASSERT_TRUE(addArchiveDirectory(**writer, folder));
    // Entries of other names, some with bytes (the name is looked for in every record before
    // it is found in the last), and names that differ only in a letter's case, as in ZIP.
    for (int i = 0; i < 300; ++i) {
        ArchiveEntry other;
        other.name = "F" + std::to_string(i);
        // The sizes go round 0, 1 and 2, the last being all of "ab". A write of no bytes to a file
        // of size 0 is accepted.
        other.size = static_cast<std::uint64_t>(i % 3);
        ASSERT_TRUE(beginArchiveFile(**writer, other));
        ASSERT_TRUE(writeArchiveData(
            **writer, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ab"),
                                                    other.size)));
        ASSERT_TRUE(endArchiveFile(**writer));
    }
    // Accepted although "SAME" is already there, which shows that the comparison minds the case.
    // The next begin with this name is the true duplicate.
    entry.name = "same";
    ASSERT_TRUE(beginArchiveFile(**writer, entry));
    ASSERT_TRUE(endArchiveFile(**writer));
    // The second is refused at its begin, before any of its bytes is written.
    auto again = beginArchiveFile(**writer, entry);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "cannot add the file same to " + target.string() + ": File already exists");
    // The writer already stands on its first failure, so this call repeats that text about "same"
    // and gives none about the folder.
    EXPECT_EQ(addArchiveDirectory(**writer, folder).error(), again.error());
}

TEST(ArchiveWriter, AnArchiveOfNoEntriesIsAnEmptyArchive) {
    if (std::string missing = toolsAbsence({"zipinfo", "bsdtar"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    TempDir dir;
    for (ArchiveFormat format : kAllFormats) {
        SCOPED_TRACE(nameOf(format));
        path target = dir.path / nameOf(format);
        // With no items the writer is opened and finished with nothing between.
        ASSERT_EQ(writeArchive(format, target, {}), "");
        RunOutput listed = format == ArchiveFormat::Zip
                               ? runTool("zipinfo", {target.string()})
                               : runTool("bsdtar", {"-tf", target.string()});
        // zipinfo says so, with unzip's warning code 1.
        EXPECT_EQ(listed.exitCode, format == ArchiveFormat::Zip ? 1 : 0) << listed.err;
        if (format == ArchiveFormat::Zip) {
            EXPECT_TRUE(listed.out.ends_with("number of entries: 0\nEmpty zipfile.\n"))
                << listed.out;
        } else {
            EXPECT_EQ(listed.out, "");
        }
        ReadArchive read = readWithLibarchive(target);
        EXPECT_EQ(read.error, "");
        EXPECT_TRUE(read.entries.empty());
    }
}

// The sample entries and names ustar's fields cannot hold: a component past 100 bytes (the
// pax path alone holds it) and a path past 100 bytes that splits into prefix and name.
std::vector<Item> itemsWithLongNames() {
    std::vector<Item> items = sampleItems();
    std::string deep;
    for (int level = 0; level < 12; ++level) {
        deep += "level" + std::to_string(level) + "/";
    }
    // The folder comes before the three files in it, as in the samples.
    items.push_back({"LONG", true, {1990, 5, 5, 5, 5, 4}, 0x10, ""});
    // This component has 140 + 4 = 144 bytes, so no split at a slash can bring it under 100.
    items.push_back({"LONG/" + std::string(140, 'x') + ".TXT",
                     false,
                     {1990, 5, 5, 5, 5, 6},
                     0x21,
                     "long component"});
    // The path has 5 + 60 + 1 + 80 = 146 bytes, but cut at its last slash it leaves 65 bytes for
    // the prefix and 80 for the name, and both fit.
    items.push_back({"LONG/" + std::string(60, 'y') + "/" + std::string(80, 'z'),
                     false,
                     {1990, 5, 5, 5, 5, 8},
                     0x20,
                     "split"});
    // Too long for one field and not ASCII: the four Japanese characters take 12 bytes, which with
    // the 120 letters make 132.
    items.push_back(
        {"LONG/長い名前" + std::string(120, 'n'), false, {1990, 5, 5, 5, 5, 10}, 0x22, "both"});
    return items;
}

TEST(TarArchive, GnuTarAndPythonRestoreNamesTimesAndTheAttributeByte) {
    if (std::string missing = toolsAbsence({"tar", "python3"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    TempDir dir;
    // A file system without user attributes drops that one check and not the whole test: Python
    // reads the attribute from the pax header, whatever the file system keeps.
    const bool xattrs = keepsUserXattrs(dir.path);
    const std::vector<Item> items = itemsWithLongNames();
    for (ArchiveFormat format : kTarFormats) {
        SCOPED_TRACE(nameOf(format));
        path archivePath = dir.path / nameOf(format);
        ASSERT_EQ(writeArchive(format, archivePath, items), "");

        path out = dir.path / (std::string("gnu-") + nameOf(format));
        test::fs::create_directory(out);
        RunOutput extracted = runTool("tar", {"--xattrs", "--xattrs-include=user.*", "-xpf",
                                              archivePath.string(), "-C", out.string()});
        ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
        // GNU tar sets a folder's time before its files are put in it.
        expectRestored(out, items, false, xattrs);

        // tarfile: each entry's name, type, size, time, mode and pax attribute.
        std::string expected;
        for (const Item& item : items) {
            // tarfile gives a folder's name without its slash, so one character is cut when
            // `directory`, counted as 1, is true. The types are tar's own, 5 for a folder and 0
            // for a file, and the mode prints in decimal: 0755 as 493.
            expected += storedName(item).substr(0, storedName(item).size() - item.directory) + " " +
                        (item.directory ? "5" : "0") + " " + std::to_string(item.contents.size()) +
                        " " + std::to_string(hostTime(item.stamp)) + " " +
                        std::to_string(writtenPermissions(item)) + " " +
                        dosAttributeText(keptByte(item)) + "\n";
        }
        EXPECT_EQ(pythonOver("import sys, tarfile\n"
                             "for m in tarfile.open(sys.argv[1]):\n"
                             "    print(m.name, m.type.decode(), m.size, m.mtime, m.mode,\n"
                             "          m.pax_headers['SCHILY.xattr.user.DOSATTRIB'])\n",
                             archivePath),
                  expected);
    }
}

TEST(TarArchive, CompressedStreamsPassTheirOwnTools) {
    if (std::string missing = toolsAbsence({"gzip", "xz", "tar"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    TempDir dir;
    const std::pair<ArchiveFormat, const char*> tools[] = {{ArchiveFormat::TarGzip, "gzip"},
                                                           {ArchiveFormat::TarXz, "xz"}};
    for (auto [format, tool] : tools) {
        SCOPED_TRACE(tool);
        path archivePath = dir.path / nameOf(format);
        ASSERT_EQ(writeArchive(format, archivePath), "");
        // -t checks the whole stream, and says nothing when it is sound.
        RunOutput tested = runTool(tool, {"-t", archivePath.string()});
        EXPECT_EQ(tested.exitCode, 0) << tested.err;
        EXPECT_EQ(tested.err, "");
        // The integrity check of an xz stream is a choice of its writer, so it is asked for by
        // name; gzip has no such choice.
        if (format == ArchiveFormat::TarXz) {
            RunOutput listed = runTool("xz", {"--robot", "--list", archivePath.string()});
            EXPECT_NE(listed.out.find("\tCRC64\t"), std::string::npos) << listed.out;
        }
        // What it holds is the plain tar's records, whole.
        RunOutput plain = runTool(tool, {"-dc", archivePath.string()});
        // A tar is padded to blocks of 20 records of 512 bytes, which is 10240; a remainder would
        // mean that the padding was lost on the way into the compressor.
        EXPECT_EQ(plain.out.size() % 10240, 0u);
        path plainPath = dir.path / "plain.tar";
        ASSERT_EQ(writeArchive(ArchiveFormat::Tar, plainPath), "");
        // Holds only if writing the same items twice gives the same bytes, so nothing in an entry
        // may depend on the moment of writing.
        EXPECT_EQ(plain.out, readFile(plainPath));
    }
}

TEST(ZipArchive, ANameLongerThanAZipHoldsIsRefused) {
    TempDir dir;
    // One byte more than the 16-bit length field of a ZIP name can count.
    std::vector<Item> items = {{std::string(65536, 'n'), false, {1990, 1, 1, 0, 0, 0}, 0x20, "x"}};
    path zip = dir.path / "out.zip";
    EXPECT_EQ(writeArchive(ArchiveFormat::Zip, zip, items),
              "cannot add the file " + items[0].name + " to " + zip.string() +
                  ": its name is longer than the 65535 bytes a ZIP archive holds");
    // At 65535 bytes the name just fits. The same path is used again, so this also shows that the
    // refused archive does not stand in the way of a new one.
    items[0].name.pop_back();
    EXPECT_EQ(writeArchive(ArchiveFormat::Zip, zip, items), "");
    ReadArchive read = readWithLibarchive(zip);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].name, items[0].name);
}

#endif

}  // namespace
}  // namespace regen
