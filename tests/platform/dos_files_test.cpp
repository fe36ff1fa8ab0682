// The DOS file services against real host directories, the same cases on every host.
#include "platform/dos_files.h"

#include <gtest/gtest.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/xattr.h>
#endif

#include <fcntl.h>

#include <cerrno>
#include <ctime>

#include "platform/clock.h"
#include "platform/host_family.h"
#include "test_support.h"

namespace regen {
namespace {

using test::hostText;
using test::sjis;

// Exercises path lookup, opening, creating, attributes, dates and links through DOS-style paths,
// then checks the outcome on the host side. The fixture initialises the file services first and
// then expresses a temporary directory as a DOS path, which dos() puts in front of the names a
// test uses. A new file goes through dosCreateNewFile, optionally dosWriteNewFile, and
// dosFinishNewFile, and its name appears on the host only with that last step. The date conversion
// and the openBelow tests need none of this state and stand outside the fixture.
struct DosFilesTest : ::testing::Test {
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, so no test runs on
        // services that did not initialise.
        ASSERT_TRUE(initDosFiles(files));
        root = hostPathToDos(codec, test::hostText(dir.path));
    }
    std::string dos(const std::string& relative) { return root + "\\" + relative; }
    std::optional<std::string> resolve(const std::string& path) {
        return resolveDosPath(files, codec, path);
    }

    test::TempDir dir;
    TextCodec codec;
    DosFiles files;
    std::string root;  // the temporary directory as a C: path
};

TEST_F(DosFilesTest, FindsNamesCaseInsensitivelyWithEitherSeparator) {
    test::writeFile(dir / "Sub/ReadMe.Txt", "x");
    // The result carries the spelling found on disk, not the one asked for, so four different
    // requests share one expected path.
    const std::string expected = hostText(dir / "Sub/ReadMe.Txt");
    for (const std::string& path : {dos("SUB\\README.TXT"), dos("sub/readme.txt"),
                                    dos("Sub\\.\\ReadMe.Txt"), dos("SUB\\..\\SUB\\README.TXT")}) {
        EXPECT_EQ(resolve(path), expected) << path;
    }
    // A name that does not exist is created as it is given.
    EXPECT_EQ(resolve(dos("SUB\\New.Txt")), hostText(dir / "Sub/New.Txt"));
    // A drive with nothing behind it gives no path at all, unlike a missing file on a known drive,
    // which gives the path it would be created at.
    EXPECT_FALSE(resolve("Q:\\X"));
}

TEST_F(DosFilesTest, ConvertsJapaneseNamesBothWays) {
    test::writeFile(dir / "ソフト/表.txt", "x");
    // The Shift-JIS forms of ソ and 表 both end in byte 0x5C, the value of the backslash. Splitting
    // the path byte by byte would cut these names in two.
    EXPECT_EQ(resolve(dos(sjis("ソフト\\表.TXT"))), hostText(dir / "ソフト/表.txt"));
    auto full = dosFullPath(files, codec, dos(sjis("ソフト\\表.txt")));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, root + sjis("\\ソフト\\表.txt"));
    // A host name with no Shift-JIS form keeps its bytes and is found again by them.
    test::writeFile(dir / "emoji-\xF0\x9F\x98\x80", "y");
    auto emoji = dosFullPath(files, codec, dos("emoji-\xF0\x9F\x98\x80"));
    ASSERT_TRUE(emoji);
    EXPECT_EQ(resolve(*emoji), hostText(dir / "emoji-\xF0\x9F\x98\x80"));
}

TEST_F(DosFilesTest, FindFirstFindsFilesAndTheNulProbeFindsDirectories) {
    test::writeFile(dir / "d/file", "12345");
    auto file = dosFindFirst(files, codec, dos("D\\FILE"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 5u);
    // A directory is not reported under its own name; asking for NUL inside it is how its
    // existence is tested.
    EXPECT_FALSE(dosFindFirst(files, codec, dos("D")));
    EXPECT_TRUE(dosFindFirst(files, codec, dos("D\\NUL")));
    EXPECT_TRUE(dosFindFirst(files, codec, dos("d\\nul")));
    EXPECT_TRUE(dosFindFirst(files, codec, "C:\\NUL"));
    EXPECT_FALSE(dosFindFirst(files, codec, dos("MISSING\\NUL")));
    // FILE exists but is no directory, so the probe has to fail below it.
    EXPECT_FALSE(dosFindFirst(files, codec, dos("D\\FILE\\NUL")));
}

TEST_F(DosFilesTest, MountedDrivesStayInsideTheirRoot) {
    test::writeFile(dir / "disk/REGEN.EXE", "x");
    ASSERT_TRUE(mountDosDrive(files, kDriveA, hostText(dir / "disk")));
    EXPECT_EQ(resolve("a:\\regen.exe"), hostText(dir / "disk/REGEN.EXE"));
    // Without a backslash after the colon the name is relative to the drive's current directory,
    // which is its root here.
    EXPECT_EQ(resolve("A:REGEN.EXE"), hostText(dir / "disk/REGEN.EXE"));
    // Surplus parent steps stop at the drive's root. Followed literally on the host, they would
    // climb out of the mounted directory.
    EXPECT_EQ(resolve("A:\\..\\..\\REGEN.EXE"), hostText(dir / "disk/REGEN.EXE"));
    EXPECT_EQ(dosPathDrive(files, "b:x"), kDriveB);
    EXPECT_EQ(dosPathDrive(files, "x"), files.currentDrive);
#if !defined(_WIN32)
    EXPECT_EQ(files.currentDrive, kDriveC);  // "/" and the working directory
#endif
    EXPECT_FALSE(mountDosDrive(files, kDriveB, hostText(dir / "missing")));
}

// On POSIX hosts root can open a file for writing whatever its permission bits say, so the refusal
// cannot be left to the host's open call. The fault has to be ReadOnly, not just some failure.
TEST_F(DosFilesTest, ReadOnlyFilesAreNeverOpenedForWritingEvenByRoot) {
    test::writeFile(dir / "plain", "x");
    test::writeFile(dir / "nowrite", "x");
    test::writeFile(dir / "flagged", "x");
    test::makeReadOnlyOnHost(dir / "nowrite");
    // 0x21 is the archive bit 0x20 plus the read-only bit 0x01.
    test::keepAttributes(dir / "flagged", 0x21);
    auto plain = dosOpenFile(files, codec, dos("PLAIN"), DosOpenMode::Append);
    ASSERT_TRUE(plain);
    dosCloseFile(files, *plain);
    for (const char* name : {"NOWRITE", "FLAGGED"}) {
        auto appended = dosOpenFile(files, codec, dos(name), DosOpenMode::Append);
        ASSERT_FALSE(appended) << name;
        EXPECT_EQ(appended.error().fault, DosFault::ReadOnly) << name;
        auto created = dosCreateNewFile(files, codec, dos(name), false);
        ASSERT_FALSE(created) << name;
        EXPECT_EQ(created.error().fault, DosFault::ReadOnly) << name;
    }
    {
        // The same false argument lets an existing writable file be replaced: the flag decides
        // about read-only targets, not about existing ones in general.
        auto replaced = dosCreateNewFile(files, codec, dos("PLAIN"), false);
        ASSERT_TRUE(replaced);
        ASSERT_TRUE(dosWriteNewFile(*replaced, "new", 3));
        // 0x2821 packs year 20 after 1980, month 1 and day 1, that is 2000-01-01; time 0 is
        // midnight.
        ASSERT_TRUE(dosFinishNewFile(*replaced, 0x2821, 0, 0x20));
    }
    EXPECT_EQ(test::readFile(dir / "plain"), "new");
    auto read = dosOpenFile(files, codec, dos("NOWRITE"), DosOpenMode::Read);
    ASSERT_TRUE(read);
    dosCloseFile(files, *read);
    // The refused append and create attempts above must have left the content alone.
    EXPECT_EQ(test::readFile(dir / "nowrite"), "x");
    // Asked to, a read-only file is replaced too.
    {
        auto overwritten = dosCreateNewFile(files, codec, dos("NOWRITE"), true);
        ASSERT_TRUE(overwritten);
        ASSERT_TRUE(dosWriteNewFile(*overwritten, "y", 1));
        // Finishing with 0x21 makes the replacement read-only as well, after its content has been
        // written.
        ASSERT_TRUE(dosFinishNewFile(*overwritten, 0x2821, 0, 0x21));
    }
    EXPECT_EQ(test::readFile(dir / "nowrite"), "y");
}

TEST_F(DosFilesTest, KeepsDateTimeAndAttributes) {
    auto created = dosCreateNewFile(files, codec, dos("NEW.TXT"), false);
    ASSERT_TRUE(created);
    // 1994-03-07 13:45:58
    const std::uint16_t date = (14 << 9) | (3 << 5) | 7;
    // Seconds are stored halved, so 29 stands for 58. The year in the date counts from 1980, so 14
    // is 1994.
    const std::uint16_t time = (13 << 11) | (45 << 5) | 29;
    EXPECT_FALSE(std::filesystem::exists(dir / "NEW.TXT"));  // not before it is complete
    // 0x23 combines archive 0x20, hidden 0x02 and read-only 0x01. POSIX permission bits have no
    // place for the hidden one, so it has to be kept separately there.
    ASSERT_TRUE(dosFinishNewFile(*created, date, time, 0x23));
    ASSERT_TRUE(std::filesystem::exists(dir / "NEW.TXT"));
    std::tm local = test::modifiedLocalTime(dir / "NEW.TXT");
    EXPECT_EQ(local.tm_year + 1900, 1994);
    EXPECT_EQ(local.tm_mon + 1, 3);
    EXPECT_EQ(local.tm_mday, 7);
    EXPECT_EQ(local.tm_hour, 13);
    EXPECT_EQ(local.tm_min, 45);
    EXPECT_EQ(local.tm_sec, 58);
    EXPECT_TRUE(test::isReadOnlyOnHost(dir / "NEW.TXT"));
    EXPECT_EQ(hostFileAttributes(hostText(dir / "NEW.TXT")), 0x23);
    EXPECT_EQ(test::keptAttributes(dir / "NEW.TXT"), 0x23);
#if !defined(_WIN32)
    char text[16] = {};
    // The stored value is four characters without a terminator; the zeroed buffer supplies the one
    // the string comparison needs.
    EXPECT_EQ(::getxattr((dir / "NEW.TXT").c_str(), "user.DOSATTRIB", text, sizeof text), 4);
    EXPECT_STREQ(text, "0x23");  // the text form others read
#endif
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file is left
}

TEST_F(DosFilesTest, LookupFollowsNamesMadeHereAndElsewhere) {
    ASSERT_TRUE(dosMakeDirectory(files, codec, dos("Made")));
    EXPECT_FALSE(dosMakeDirectory(files, codec, dos("MADE")));  // exists, whatever its case
    // The refused second call must not change the spelling the directory was made with.
    EXPECT_EQ(resolve(dos("MADE")), hostText(dir / "Made"));
    {
        auto created = dosCreateNewFile(files, codec, dos("MADE\\Here.Txt"), false);
        ASSERT_TRUE(created);
        ASSERT_TRUE(dosFinishNewFile(*created, 0x2821, 0, 0x20));
    }
    EXPECT_EQ(resolve(dos("made\\HERE.TXT")), hostText(dir / "Made/Here.Txt"));
    // In a directory this program did not make, a name created by another program after the
    // directory was read is found too. (A directory it made is taken to hold its names only.)
    std::filesystem::create_directories(dir / "Other");
    // This lookup has to come before the next file is written: it makes the services read the
    // directory while Later.Bin is still absent. With the two steps swapped, the last check would
    // no longer show that a stale listing is noticed.
    EXPECT_EQ(resolve(dos("OTHER\\FIRST.BIN")), hostText(dir / "Other/FIRST.BIN"));
    test::writeFile(dir / "Other/Later.Bin", "z");
    EXPECT_EQ(resolve(dos("other\\LATER.BIN")), hostText(dir / "Other/Later.Bin"));
}

#if defined(_WIN32)
// Windows opens a device by these names in any directory, with any extension.
TEST_F(DosFilesTest, WindowsDeviceNamesAreNeitherCreatedNorOpened) {
    // The list mixes case, extensions and a blank before the dot, since none of these stops
    // Windows from seeing a device. Overwriting is allowed in the create call, so the refusal
    // cannot come from the read-only rule.
    for (const char* name : {"CON", "nul.txt", "COM1", "Lpt9.Dat", "AUX", "CONOUT$", "PRN .X"}) {
        auto created = dosCreateNewFile(files, codec, dos(name), true);
        ASSERT_FALSE(created) << name;
        EXPECT_EQ(created.error().fault, DosFault::NotRegular) << name;
        auto appended = dosOpenFile(files, codec, dos(name), DosOpenMode::Append);
        ASSERT_FALSE(appended) << name;
        EXPECT_EQ(appended.error().fault, DosFault::NotRegular) << name;
        EXPECT_FALSE(dosOpenFile(files, codec, dos(name), DosOpenMode::Read)) << name;
        EXPECT_FALSE(dosMakeDirectory(files, codec, dos(name))) << name;
        EXPECT_EQ(hostEntryKind(hostText(dir / name)), "a device") << name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    EXPECT_TRUE(dosFindFirst(files, codec, dos("NUL")));  // the probe: the directory exists
}

// A path longer than the 260 characters of the plain Windows API.
TEST_F(DosFilesTest, PathsPastTheOldWindowsLimitWork) {
    std::string deep;
    // Each level adds nine characters, so 30 levels and the file name come to 278 before the root
    // is counted. Parents are made one at a time, and the substr drops the trailing backslash.
    for (int level = 0; level < 30; ++level) {
        deep += "LONGNAME\\";
        ASSERT_TRUE(dosMakeDirectory(files, codec, dos(deep.substr(0, deep.size() - 1))));
    }
    const std::string file = dos(deep + "FILE.TXT");
    ASSERT_GT(file.size(), 300u);
    {
        auto created = dosCreateNewFile(files, codec, file, false);
        ASSERT_TRUE(created);
        ASSERT_TRUE(dosWriteNewFile(*created, "far", 3));
        ASSERT_TRUE(dosFinishNewFile(*created, 0x2821, 0, 0x21));
    }
    auto found = dosFindFirst(files, codec, file);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 3u);
    auto read = dosOpenFile(files, codec, file, DosOpenMode::Read);
    ASSERT_TRUE(read);
    // One byte more than the file holds: the read returns 3, and the untouched zero ends the
    // string.
    char bytes[4] = {};
    EXPECT_EQ(dosReadFile(files, *read, bytes, sizeof bytes), 3);
    dosCloseFile(files, *read);
    EXPECT_STREQ(bytes, "far");
    EXPECT_EQ(hostFileAttributes(*resolve(file)), 0x21);
}
#endif

TEST(DosDateTimeTest, ConvertsAsLocalTime) {
    // 2000-01-01 00:00:00, and the day 0 and month 0 of some packages taken as the first.
    std::time_t newYear = dosDateTimeToHost((20 << 9) | (1 << 5) | 1, 0);
    // Both zero fields are raised to 1, so the result equals the first of January instead of
    // falling into the previous year.
    EXPECT_EQ(dosDateTimeToHost((20 << 9) | (0 << 5) | 0, 0), newYear);
    std::tm local = hostLocalTime(newYear);
    // tm_year counts from 1900, so 100 is the year 2000. The hour would be off in most time zones
    // if the value were taken as UTC.
    EXPECT_EQ(local.tm_year, 100);
    EXPECT_EQ(local.tm_hour, 0);
}

}  // namespace
}  // namespace regen

namespace regen {
namespace {

// The walk below a directory of the Linux side (openat2, or one component at a time).
#if !defined(_WIN32)
TEST(OpenBelow, RefusesEveryLinkOnTheWayByOneCallAndComponentByComponent) {
    test::TempDir dir;
    test::writeFile(dir / "a/b/file", "x");
    std::filesystem::create_directory_symlink(dir / "a", dir / "link");
    // One link stands in the middle of a path and the other at its end. Both targets lie inside
    // the root, so they are refused for being links, not for leading outside.
    std::filesystem::create_symlink(dir / "a/b/file", dir / "a/b/filelink");
    int root = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    // Both ways of walking must give the same results and the same errno, so callers need not know
    // which one ran.
    for (bool walkOnly : {false, true}) {
        SCOPED_TRACE(walkOnly ? "component by component" : "one call");
        int directory = openBelow(root, "a/b", O_RDONLY | O_DIRECTORY | O_CLOEXEC, walkOnly);
        EXPECT_GE(directory, 0);
        ::close(directory);
        int file = openBelow(root, "a/b/file", O_RDONLY | O_CLOEXEC, walkOnly);
        EXPECT_GE(file, 0);
        ::close(file);
        for (const char* through : {"link/b", "link/b/file", "a/b/filelink"}) {
            // Cleared so that an ELOOP left by the previous path cannot satisfy the check.
            errno = 0;
            EXPECT_EQ(openBelow(root, through, O_RDONLY | O_CLOEXEC, walkOnly), -1) << through;
            EXPECT_EQ(errno, ELOOP) << through;
        }
    }
    ::close(root);
}
#endif

TEST_F(DosFilesTest, BelowTheFenceALinkIsNeitherADirectoryNorAWayThrough) {
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directories(dir / "victim");
    if (!test::makeDirectoryLink(dir / "victim", dir / "out/SUB")) {
        GTEST_SKIP() << "this host makes no directory links (Wine has no reparse points)";
    }
    for (bool walkOnly : {false, true}) {
        SCOPED_TRACE(walkOnly ? "component by component" : "one call");
        files.fence.walkOnly = walkOnly;
        // With the fence at OUT, the link SUB lies below it. The fence is set anew on each pass,
        // after walkOnly has been chosen.
        dosSetWriteFence(files, codec, dos("OUT"));
        EXPECT_FALSE(dosFindFirst(files, codec, dos("OUT\\SUB\\NUL")));
        auto made = dosMakeDirectory(files, codec, dos("OUT\\SUB"));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().fault, DosFault::LinkInTarget);
        auto created = dosCreateNewFile(files, codec, dos("OUT\\SUB\\EVIL.TXT"), false);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().fault, DosFault::LinkInTarget);
        // The error names the link itself, not the file that was asked for beneath it.
        EXPECT_EQ(created.error().hostPath, hostText(dir / "out/SUB"));
        // Checked on the link's target, where a file created through the link would have landed.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "victim"));
    }
    // Above the fence a link is the user's choice, and is followed.
    dosSetWriteFence(files, codec, dos("OUT\\SUB"));
    auto created = dosCreateNewFile(files, codec, dos("OUT\\SUB\\MINE.TXT"), false);
    ASSERT_TRUE(created);
    ASSERT_TRUE(dosFinishNewFile(*created, 0x2821, 0, 0x20));
    EXPECT_TRUE(std::filesystem::exists(dir / "victim/MINE.TXT"));
}

}  // namespace
}  // namespace regen
