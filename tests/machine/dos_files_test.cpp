// The DOS file services over a host: the same cases over a real directory and over the memory
// host, on every host.
#include "machine/dos_files.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <ctime>
#include <filesystem>

#if !defined(_WIN32)
#include "host/posix/posix_host.h"
#endif
#include "test_support.h"
#include "test_tree.h"

namespace regen {
namespace {

using test::HostKind;
using test::sjis;

// Each case here lays out files with tree on the host's side, calls the DOS services with a path
// built by dos(), and compares the outcome with hostText() of the same relative name or with what
// tree then finds on the host. The two helpers are thus the DOS and the host view of one
// directory, and root is what ties them together. The state shared inside a case is one DosFiles,
// so later calls see the mounts, the fence and the directories that earlier calls set up or read.
struct DosFilesTest : ::testing::TestWithParam<HostKind> {
    void SetUp() override {
        ASSERT_TRUE(initDosFiles(files));
        root = hostPathToDos(tree.host(), codec, tree.hostText());
    }
    std::string dos(const std::string& relative) { return root + "\\" + relative; }
    std::string hostText(const std::string& relative) { return tree.hostText(relative); }
    std::optional<std::string> resolve(const std::string& path) {
        return resolveDosPath(files, codec, path);
    }

    // The order of these members matters: files takes its host from tree while it is constructed,
    // so tree has to be built first, and it is destroyed after files.
    test::TestTree tree{GetParam()};
    TextCodec codec;
    DosFiles files{tree.host()};
    std::string root;  // the test's directory as a C: path
};

// Each TEST_P below runs once per host kind, and the kind's name becomes part of the test's name,
// so a failure shows which host it came from.
INSTANTIATE_TEST_SUITE_P(Hosts, DosFilesTest, ::testing::Values(HostKind::System, HostKind::Memory),
                         [](const auto& info) { return test::hostKindName(info.param); });

TEST_P(DosFilesTest, FindsNamesCaseInsensitivelyWithEitherSeparator) {
    tree.writeFile("Sub/ReadMe.Txt", "x");
    const std::string expected = hostText("Sub/ReadMe.Txt");
    // Four spellings of one file: the wrong case, forward slashes, a "." component, and a ".."
    // that leaves SUB and enters it again. Each must come back in the spelling the host stores,
    // Sub/ReadMe.Txt, and not in the one asked for.
    for (const std::string& path : {dos("SUB\\README.TXT"), dos("sub/readme.txt"),
                                    dos("Sub\\.\\ReadMe.Txt"), dos("SUB\\..\\SUB\\README.TXT")}) {
        EXPECT_EQ(resolve(path), expected) << path;
    }
    // A name that does not exist is created as it is given.
    EXPECT_EQ(resolve(dos("SUB\\New.Txt")), hostText("Sub/New.Txt"));
    EXPECT_FALSE(resolve("Q:\\X"));
}

TEST_P(DosFilesTest, ConvertsJapaneseNamesBothWays) {
    tree.writeFile("ソフト/表.txt", "x");
    // In Shift-JIS the second byte of both ソ and 表 is 0x5C, the code of the backslash. A path
    // split byte by byte would break inside these names, so the lookup has to step over whole
    // characters.
    EXPECT_EQ(resolve(dos(sjis("ソフト\\表.TXT"))), hostText("ソフト/表.txt"));
    auto full = dosFullPath(files, codec, dos(sjis("ソフト\\表.txt")));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, root + sjis("\\ソフト\\表.txt"));
    // A host name with no Shift-JIS form keeps its bytes and is found again by them.
    tree.writeFile("emoji-\xF0\x9F\x98\x80", "y");
    auto emoji = dosFullPath(files, codec, dos("emoji-\xF0\x9F\x98\x80"));
    ASSERT_TRUE(emoji);
    // The path resolved here is the one dosFullPath returned, so this checks that its output can
    // be used as input again.
    EXPECT_EQ(resolve(*emoji), hostText("emoji-\xF0\x9F\x98\x80"));
}

TEST_P(DosFilesTest, FindFirstFindsFilesAndTheNulProbeFindsDirectories) {
    tree.writeFile("d/file", "12345");
    auto file = dosFindFirst(files, codec, dos("D\\FILE"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 5u);
    // A plain search does not report a directory; only the name NUL inside it does, and that name
    // is found just where the part before it is an existing directory. A missing directory and an
    // ordinary file in its place both fail the probe.
    EXPECT_FALSE(dosFindFirst(files, codec, dos("D")));
    EXPECT_TRUE(dosFindFirst(files, codec, dos("D\\NUL")));
    EXPECT_TRUE(dosFindFirst(files, codec, dos("d\\nul")));
    EXPECT_TRUE(dosFindFirst(files, codec, "C:\\NUL"));
    EXPECT_FALSE(dosFindFirst(files, codec, dos("MISSING\\NUL")));
    EXPECT_FALSE(dosFindFirst(files, codec, dos("D\\FILE\\NUL")));
}

TEST_P(DosFilesTest, MountedDrivesStayInsideTheirRoot) {
    tree.writeFile("disk/REGEN.EXE", "x");
    ASSERT_TRUE(mountDosDrive(files, kDriveA, hostText("disk")));
    EXPECT_EQ(resolve("a:\\regen.exe"), hostText("disk/REGEN.EXE"));
    // Without a backslash after the colon the path is relative to the drive's current directory,
    // which is still the root of the mount here.
    EXPECT_EQ(resolve("A:REGEN.EXE"), hostText("disk/REGEN.EXE"));
    // A ".." at the root of a drive stays at the root. Climbing twice from disk would otherwise
    // leave the test's directory altogether.
    EXPECT_EQ(resolve("A:\\..\\..\\REGEN.EXE"), hostText("disk/REGEN.EXE"));
    EXPECT_EQ(dosPathDrive(files, "b:x"), kDriveB);
    EXPECT_EQ(dosPathDrive(files, "x"), files.currentDrive);
#if !defined(_WIN32)
    EXPECT_EQ(files.currentDrive, kDriveC);  // "/" and the working directory
#endif
    EXPECT_FALSE(mountDosDrive(files, kDriveB, hostText("missing")));
}

TEST_P(DosFilesTest, ReadOnlyFilesAreNeverOpenedForWritingEvenByRoot) {
    if (GetParam() == HostKind::System) {
        SKIP_UNDER_NODE("node has no extended attributes to keep the DOS attribute byte in");
    }
    tree.writeFile("plain", "x");
    tree.writeFile("nowrite", "x");
    tree.writeFile("flagged", "x");
    tree.makeReadOnly("nowrite");
    // 0x21 is the DOS read-only bit 0x01 with the archive bit 0x20.
    tree.keepAttributes("flagged", 0x21);
    auto plain = dosOpenFile(files, codec, dos("PLAIN"), DosOpenMode::Append);
    ASSERT_TRUE(plain);
    dosCloseFile(files, *plain);
    // Where read-only is the owner's write permission (POSIX), the attribute byte kept beside a
    // writable file is only remembered; where it is the attribute, it decides.
    std::vector<const char*> readOnly{"NOWRITE"};
    if (files.host.traits().readOnlyIsAttribute) {
        readOnly.push_back("FLAGGED");
    } else {
        auto flagged = dosOpenFile(files, codec, dos("FLAGGED"), DosOpenMode::Append);
        ASSERT_TRUE(flagged);
        dosCloseFile(files, *flagged);
    }
    for (const char* name : readOnly) {
        auto appended = dosOpenFile(files, codec, dos(name), DosOpenMode::Append);
        // Root may write to a POSIX file whatever its permission bits say, so the refusal cannot
        // be left to the host's own open: the file services have to look at the read-only state
        // themselves.
        ASSERT_FALSE(appended) << name;
        EXPECT_EQ(appended.error().fault, DosFault::ReadOnly) << name;
        auto created = dosCreateNewFile(files, codec, dos(name), false);
        ASSERT_FALSE(created) << name;
        EXPECT_EQ(created.error().fault, DosFault::ReadOnly) << name;
    }
    {
        auto replaced = dosCreateNewFile(files, codec, dos("PLAIN"), false);
        ASSERT_TRUE(replaced);
        ASSERT_TRUE(dosWriteNewFile(*replaced, "new", 3));
        // 0x2821 is a packed DOS date: year 20 counted from 1980, month 1, day 1, so 2000-01-01.
        // The time 0 is midnight, and 0x20 sets just the archive bit.
        ASSERT_TRUE(dosFinishNewFile(*replaced, 0x2821, 0, 0x20));
    }
    EXPECT_EQ(tree.readFile("plain"), "new");
    auto read = dosOpenFile(files, codec, dos("NOWRITE"), DosOpenMode::Read);
    ASSERT_TRUE(read);
    dosCloseFile(files, *read);
    EXPECT_EQ(tree.readFile("nowrite"), "x");
    // Asked to, a read-only file is replaced too.
    {
        // The last argument is what differs from the refused call above: true allows a read-only
        // file to be replaced.
        auto overwritten = dosCreateNewFile(files, codec, dos("NOWRITE"), true);
        ASSERT_TRUE(overwritten);
        ASSERT_TRUE(dosWriteNewFile(*overwritten, "y", 1));
        ASSERT_TRUE(dosFinishNewFile(*overwritten, 0x2821, 0, 0x21));
    }
    EXPECT_EQ(tree.readFile("nowrite"), "y");
}

TEST_P(DosFilesTest, KeepsDateTimeAndAttributes) {
    if (GetParam() == HostKind::System) {
        SKIP_UNDER_NODE("node has no extended attributes to keep the DOS attribute byte in");
    }
    auto created = dosCreateNewFile(files, codec, dos("NEW.TXT"), false);
    ASSERT_TRUE(created);
    // 1994-03-07 13:45:58
    const std::uint16_t date = (14 << 9) | (3 << 5) | 7;
    // A DOS time counts seconds in steps of two, so 29 stands for 58 and an odd second could not
    // be kept. The date above counts its years from 1980, so 14 is 1994.
    const std::uint16_t time = (13 << 11) | (45 << 5) | 29;
    EXPECT_FALSE(tree.exists("NEW.TXT"));  // not before it is complete
    // 0x23 is read-only, hidden and archive together. Only the first has a counterpart in POSIX
    // permissions, so the hidden and archive bits show whether the whole byte is kept.
    ASSERT_TRUE(dosFinishNewFile(*created, date, time, 0x23));
    ASSERT_TRUE(tree.exists("NEW.TXT"));
    std::tm local = tree.modifiedLocalTime("NEW.TXT");
    EXPECT_EQ(local.tm_year + 1900, 1994);
    EXPECT_EQ(local.tm_mon + 1, 3);
    EXPECT_EQ(local.tm_mday, 7);
    EXPECT_EQ(local.tm_hour, 13);
    EXPECT_EQ(local.tm_min, 45);
    EXPECT_EQ(local.tm_sec, 58);
    EXPECT_TRUE(tree.isReadOnly("NEW.TXT"));
    EXPECT_EQ(hostFileAttributes(tree.host(), hostText("NEW.TXT")), 0x23);
    EXPECT_EQ(tree.keptAttributes("NEW.TXT"), 0x23);
#if !defined(_WIN32)
    if (tree.dir) {
        EXPECT_EQ(test::attributeText(*tree.dir / "NEW.TXT"), "0x23");  // the form others read
    }
#endif
    EXPECT_EQ(tree.names().size(), 1u);  // no temporary file is left
}

TEST_P(DosFilesTest, LookupFollowsNamesMadeHereAndElsewhere) {
    ASSERT_TRUE(dosMakeDirectory(files, codec, dos("Made")));
    EXPECT_FALSE(dosMakeDirectory(files, codec, dos("MADE")));  // exists, whatever its case
    EXPECT_EQ(resolve(dos("MADE")), hostText("Made"));
    {
        auto created = dosCreateNewFile(files, codec, dos("MADE\\Here.Txt"), false);
        ASSERT_TRUE(created);
        ASSERT_TRUE(dosFinishNewFile(*created, 0x2821, 0, 0x20));
    }
    EXPECT_EQ(resolve(dos("made\\HERE.TXT")), hostText("Made/Here.Txt"));
    // In a directory this program did not make, a name created by another program after the
    // directory was read is found too. (A directory it made is taken to hold its names only.)
    tree.makeDirectory("Other");
    // FIRST.BIN does not exist, so the name comes back as given. The call also makes the services
    // look into Other before Later.Bin appears there, which is the situation the next lookup
    // needs.
    EXPECT_EQ(resolve(dos("OTHER\\FIRST.BIN")), hostText("Other/FIRST.BIN"));
    tree.writeFile("Other/Later.Bin", "z");
    EXPECT_EQ(resolve(dos("other\\LATER.BIN")), hostText("Other/Later.Bin"));
}

#if defined(_WIN32)
// Windows opens a device by these names in any directory, with any extension.
TEST_P(DosFilesTest, WindowsDeviceNamesAreNeitherCreatedNorOpened) {
    if (GetParam() == HostKind::Memory) {
        GTEST_SKIP() << "device names in every directory are Windows' own";
    }
    // The names vary in case, extension and even a space before the dot, as Windows still takes
    // each of them for a device.
    for (const char* name : {"CON", "nul.txt", "COM1", "Lpt9.Dat", "AUX", "CONOUT$", "PRN .X"}) {
        auto created = dosCreateNewFile(files, codec, dos(name), true);
        ASSERT_FALSE(created) << name;
        EXPECT_EQ(created.error().fault, DosFault::NotRegular) << name;
        auto appended = dosOpenFile(files, codec, dos(name), DosOpenMode::Append);
        ASSERT_FALSE(appended) << name;
        EXPECT_EQ(appended.error().fault, DosFault::NotRegular) << name;
        EXPECT_FALSE(dosOpenFile(files, codec, dos(name), DosOpenMode::Read)) << name;
        EXPECT_FALSE(dosMakeDirectory(files, codec, dos(name))) << name;
        EXPECT_EQ(hostEntryKind(tree.host(), tree.hostText(name)), "a device") << name;
    }
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_TRUE(dosFindFirst(files, codec, dos("NUL")));  // the probe: the directory exists
}

// A path longer than the 260 characters of the plain Windows API.
TEST_P(DosFilesTest, PathsPastTheOldWindowsLimitWork) {
    if (GetParam() == HostKind::Memory) {
        GTEST_SKIP() << "the limit is Windows' own";
    }
    std::string deep;
    for (int level = 0; level < 30; ++level) {
        deep += "LONGNAME\\";
        // Each level is made on its own, without its trailing backslash, as its parent has to
        // exist first. Thirty levels of nine characters give 270, and the file name and root carry
        // the path past 300.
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
    // One byte more than the file holds: the read must report 3, and the zero left in the last
    // place ends the string for the comparison below.
    char bytes[4] = {};
    EXPECT_EQ(dosReadFile(files, *read, bytes, sizeof bytes).value(), 3u);
    dosCloseFile(files, *read);
    EXPECT_STREQ(bytes, "far");
    EXPECT_EQ(hostFileAttributes(tree.host(), *resolve(file)), 0x21);
}
#endif

TEST_P(DosFilesTest, DosDatesAndTimesAreLocalTime) {
    // 2000-01-01 00:00:00, and the day 0 and month 0 of some packages taken as the first.
    Host& host = tree.host();
    std::time_t newYear = dosDateTimeToHost(host, (20 << 9) | (1 << 5) | 1, 0);
    // Taken literally, month 0 and day 0 would normalise back into November 1999, so both have to
    // be raised to 1 before the conversion.
    EXPECT_EQ(dosDateTimeToHost(host, (20 << 9) | (0 << 5) | 0, 0), newYear);
    std::tm local = host.localTime(newYear);
    EXPECT_EQ(local.tm_year, 100);
    EXPECT_EQ(local.tm_hour, 0);
}

}  // namespace
}  // namespace regen

namespace regen {
namespace {

// The walk below a directory of the Linux host (openat2, or one component at a time).
#if !defined(_WIN32)
TEST(PosixHostWalk, RefusesEveryLinkOnTheWayByOneCallAndComponentByComponent) {
    test::TempDir dir;
    test::writeFile(dir / "a/b/file", "x");
    std::filesystem::create_directory_symlink(dir / "a", dir / "link");
    std::filesystem::create_symlink(dir / "a/b/file", dir / "a/b/filelink");
    PosixHost host;
    // Links are followed for the root alone, since the temporary directory's own path may lead
    // through some. The walks below it then start from this handle.
    auto root = host.openDirectory(kWorkingDirectory, dir.path.string(), HostWalk::FollowLinks);
    ASSERT_TRUE(root);
    for (bool walkOnly : {false, true}) {
        SCOPED_TRACE(walkOnly ? "component by component" : "one call");
        host.walkOnly = walkOnly;
        auto directory = host.openDirectory(*root, "a/b", HostWalk::NoLinks);
        EXPECT_TRUE(directory);
        if (directory) {
            host.closeDirectory(*directory);
        }
        // A link in the middle of the path, a link to a directory as its last part, and a link to
        // a file as its last part. Both ways of walking must report the same error for each, so
        // that callers need not know which one ran.
        for (const char* through : {"link/b", "link", "a/b/filelink"}) {
            auto opened = host.openDirectory(*root, through, HostWalk::NoLinks);
            ASSERT_FALSE(opened) << through;
            EXPECT_EQ(opened.error().code, ELOOP) << through;
        }
    }
    host.closeDirectory(*root);
}
#endif

TEST_P(DosFilesTest, BelowTheFenceALinkIsNeitherADirectoryNorAWayThrough) {
    tree.makeDirectory("out");
    tree.makeDirectory("victim");
    if (!tree.makeDirectoryLink("victim", "out/SUB")) {
        GTEST_SKIP() << "this host makes no directory links (Wine has no reparse points)";
    }
    for (bool walkOnly : {false, true}) {
        SCOPED_TRACE(walkOnly ? "component by component" : "one call");
#if !defined(_WIN32)
        // The cast gives null for a host of another kind; its two passes through the loop then run
        // alike.
        if (auto* posix = dynamic_cast<PosixHost*>(&tree.host())) {
            posix->walkOnly = walkOnly;  // set back below
        }
#endif
        // With the fence at OUT, the link OUT\SUB lies below it. The probe, making the directory
        // and creating a file inside it must all refuse it, and the error names the link itself
        // rather than the file that was asked for.
        dosSetWriteFence(files, codec, dos("OUT"));
        EXPECT_FALSE(dosFindFirst(files, codec, dos("OUT\\SUB\\NUL")));
        auto made = dosMakeDirectory(files, codec, dos("OUT\\SUB"));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().fault, DosFault::LinkInTarget);
        auto created = dosCreateNewFile(files, codec, dos("OUT\\SUB\\EVIL.TXT"), false);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().fault, DosFault::LinkInTarget);
        EXPECT_EQ(created.error().hostPath, hostText("out/SUB"));
        // The refusal has to come before anything is written, so the link's target must still be
        // empty.
        EXPECT_TRUE(tree.isEmpty("victim"));
    }
#if !defined(_WIN32)
    if (auto* posix = dynamic_cast<PosixHost*>(&tree.host())) {
        posix->walkOnly = false;
    }
#endif
    // Above the fence a link is the user's choice, and is followed.
    dosSetWriteFence(files, codec, dos("OUT\\SUB"));
    // The fence is now SUB itself, so the link is no longer below it and the file lands in the
    // link's target, victim.
    auto created = dosCreateNewFile(files, codec, dos("OUT\\SUB\\MINE.TXT"), false);
    ASSERT_TRUE(created);
    ASSERT_TRUE(dosFinishNewFile(*created, 0x2821, 0, 0x20));
    EXPECT_TRUE(tree.exists("victim/MINE.TXT"));
}

}  // namespace
}  // namespace regen
