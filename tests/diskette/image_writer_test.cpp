// Whole runs of the diskette image writer: real FAT images made with mkfs.fat and filled with
// mtools, packed by regen-pack, written back onto formatted targets, new files and block
// devices, and every way such a run is refused or fails.
#include "diskette/image_writer.h"

#include <gtest/gtest.h>

#include "fat_images.h"

namespace regen {
namespace {

namespace fs = std::filesystem;
using test::dosText;

// These constants hold the expected console output. Several checks use ends_with or join the
// pieces together, so each blank, line end and order of pieces counts. A changed message has to be
// changed here too.
const std::string kDosEraseWarning =
    dosText("ディスケット上のファイルはすべて削除されます。\n処理を続けてよいですか？（Ｙ／Ｎ）");
const std::string kDosNewDiskettePrompt = dosText("フォーマット済みの新しいディスケットを\n");
const std::string kDosCreating = dosText("ディスケットを作成中です．．．\n");
// The start of a percentage message, without its number. Counting it in the output tells how many
// track sides were reported as written, whatever the percentages were.
const std::string kDosPercentMark = dosText("作成が ");
// The trailing blanks are part of the compared text. This message directly follows the last
// percentage, which ends in a carriage return, so it is printed over that line.
const std::string kDosDone = dosText("ディスケットの作成が終了しました          \n");

// The failure message carries the program name DISK because the packages in these tests are named
// DISK.EXE. Packing under another name would need another prefix here.
std::string failureLine(const std::string& text) {
    return test::dosFailureLine("DISK", test::sjis(text));
}
const std::string kTypeFailure =
    failureLine("ディスケットのタイプが正しくないため処理を中断しました\n");
const std::string kFormatFailure =
    failureLine("データ・ファイル内にフォーマット・エラーがあるため処理を中断しました\n");
const std::string kIoFailure = failureLine("ディスケット入出力時にエラーが起きました\n");

// Only the number varies. The closing carriage return without a line feed puts the cursor back at
// the line start, so the next message overwrites this one.
std::string percentText(int percent) {
    return dosText("作成が " + std::to_string(percent) + "％ 完了しました\r");
}

// The first `tracks` track sides of `target` hold the image (with the target's serial), the
// rest what the target held before.
void expectTracksWritten(const fs::path& target, const std::string& before,
                         const std::string& image, int tracks, int sectorsPerTrack) {
    // Bytes covered by the written track sides: 7 tracks of 9 sectors give 7 * 9 * 512 = 32,256.
    // With 0 tracks the first comparison below is of two empty strings, and the second requires
    // the whole target to be unchanged.
    const std::size_t written = static_cast<std::size_t>(tracks) * sectorsPerTrack * 512;
    const std::string after = test::readFile(target);
    // The boot sector lies in the first track side, so the written part differs from the source
    // image in its serial. That serial is taken from the contents read before the run.
    const std::string expected = test::withSerial(image, test::serialOf(before));
    // The strings are compared inside EXPECT_TRUE so that a mismatch prints the track count and
    // not a whole binary image.
    EXPECT_TRUE(after.substr(0, written) == expected.substr(0, written)) << tracks;
    EXPECT_TRUE(after.substr(written) == before.substr(written)) << tracks;
}

// Each test gets a fresh fixture and so its own directory; images and packages are shared only
// within one test. A skip in SetUp also keeps the test body from running.
struct ImageWriterTest : ::testing::Test {
    void SetUp() override {
        std::string missing = test::toolsAbsence({"mkfs.fat", "mcopy", "mmd", "fsck.fat"});
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    // A real diskette image of `kilobytes` holding the sample files, and its package.
    fs::path makePackage(int kilobytes, const std::vector<std::string>& packOptions = {},
                         const std::string& name = "") {
        // The tag names both the source image and the package directory. A different `name`
        // therefore gives a separate image of the same size, as "1440-split" does beside "1440".
        std::string tag = std::to_string(kilobytes) + name;
        sourceImage = dir / ("source-" + tag + ".img");
        // A second call with the same size and name packs the existing image again, which saves
        // time in loops over cases. `files` is not refilled then: it describes the image created
        // last, so expectFilesReadBack must be used with that one.
        if (!fs::exists(sourceImage)) {
            test::makeFatImage(sourceImage, kilobytes, "1A2B3C4D");
            files = test::sampleFiles(kilobytes, static_cast<std::uint32_t>(kilobytes));
            test::putFiles(sourceImage, files, dir.path);
        }
        // Each package has its own directory because a run and the packer put further files beside
        // the program, such as DISK.LOG and DISK2.DAT.
        fs::path program = dir / ("package-" + tag) / "DISK.EXE";
        test::packImage(sourceImage, program, packOptions);
        return program;
    }
    // The serial differs from the one makePackage gives its source, which lets the tests tell
    // whose serial ended up on the target. `extra` is passed on as formatting options.
    fs::path formattedTarget(int kilobytes, const std::vector<std::string>& extra = {}) {
        fs::path target = dir / ("target-" + std::to_string(kilobytes) + ".img");
        // The path depends only on the size, so a loop gets the same file again. Removing it first
        // means no case starts from what an earlier one wrote. A file that does not exist is no
        // error here.
        fs::remove(target);
        test::makeFatImage(target, kilobytes, "DEADBEEF", extra);
        return target;
    }
    // Runs the program on the given diskettes, each written as "A:=path". The default `extra`
    // answers the questions with yes; a test that passes an empty list must supply the answers
    // through `input`.
    test::RunOutput regenerate(const fs::path& program, const std::vector<std::string>& diskettes,
                               const std::string& target = "a:",
                               std::vector<std::string> extra = {"--yes"},
                               std::string_view input = {}) {
        std::vector<std::string> arguments{"--console=dos"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        for (const auto& diskette : diskettes) {
            arguments.push_back("--diskette");
            arguments.push_back(diskette);
        }
        arguments.push_back(program.string());
        arguments.push_back(target);
        return test::runRegen(arguments, input);
    }
    // Checks the image in two ways: the file system must be consistent, and each file put into the
    // source must come back with the same contents.
    void expectFilesReadBack(const fs::path& image) {
        EXPECT_EQ(test::fsckProblems(image), "") << image;
        for (const auto& [path, contents] : files) {
            EXPECT_TRUE(test::readImageFile(image, path, dir.path) == contents) << path;
        }
    }
    test::TempDir dir;
    fs::path sourceImage;
    // Paths inside the image and the contents expected there, filled by makePackage when it
    // creates a source image.
    std::map<std::string, std::string> files;
};

TEST_F(ImageWriterTest, RegeneratesEachStandardSizeOntoAFormattedTarget) {
    for (const auto& type : test::kStandardTypes) {
        SCOPED_TRACE(type.kilobytes);
        fs::path program = makePackage(type.kilobytes);
        fs::path target = formattedTarget(type.kilobytes);
        // Read before the run, since the run writes over the boot sector that holds it.
        const std::string formerSerial = test::serialOf(test::readFile(target));
        auto result = regenerate(program, {"A:=" + target.string()});
        ASSERT_EQ(result.exitCode, 0) << result.out;

        // The original image, with the target's own serial kept in its boot sector.
        const std::string written = test::readFile(target);
        EXPECT_TRUE(written == test::withSerial(test::readFile(sourceImage), formerSerial));
        // Checks the serial directly as well, so that the result does not rest on withSerial
        // alone.
        EXPECT_EQ(test::serialOf(written), formerSerial);
        expectFilesReadBack(target);

        // One percentage per track side, each overwriting the last, up to 100.
        const std::string& out = result.out;
        // With --yes the answer is echoed as "y" and a line end, and creation starts right after
        // it.
        EXPECT_NE(out.find(kDosEraseWarning + "y\r\n" + kDosCreating), std::string::npos);
        EXPECT_EQ(test::countOf(out, kDosPercentMark),
                  static_cast<std::size_t>(type.cylinders * type.heads));
        EXPECT_TRUE(out.ends_with(percentText(100) + kDosDone + "\r\nAll done\r\n")) << out;
    }
}

TEST_F(ImageWriterTest, TheDebugLogNamesTheShareOfOneTrack) {
    struct Case {
        int kilobytes;
        std::string share;
    };
    for (const Case& c : {Case{360, "1.250000"}, Case{1440, "0.625000"}}) {
        fs::path program = makePackage(c.kilobytes);
        fs::path target = formattedTarget(c.kilobytes);
        // The arguments are built by hand because regenerate puts the target last, while here
        // /debug follows it.
        std::vector<std::string> arguments{
            "--console=dos",  "--yes", "--diskette", "A:=" + target.string(),
            program.string(), "a:",    "/debug"};
        ASSERT_EQ(test::runRegen(arguments).exitCode, 0);
        std::string log = test::readFile(program.parent_path() / "DISK.LOG");
        EXPECT_NE(log.find(kDosCreating + "1 track is " + c.share + " %\r\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find(kDosDone), std::string::npos);
    }
}

TEST_F(ImageWriterTest, ANewTargetFileBecomesTheOriginalImageByteForByte) {
    for (const auto& type : test::kStandardTypes) {
        SCOPED_TRACE(type.kilobytes);
        fs::path program = makePackage(type.kilobytes);
        fs::path target = dir / ("new-" + std::to_string(type.kilobytes) + ".img");
        auto result = regenerate(program, {"A:=" + target.string()});
        ASSERT_EQ(result.exitCode, 0) << result.out;
        // A new file has no former serial to keep, so the comparison is with the source image as
        // it is, without withSerial.
        EXPECT_TRUE(test::readFile(target) == test::readFile(sourceImage));
        expectFilesReadBack(target);
    }
    // Also from a package spread over companion volumes, with records in its stream header.
    fs::path program =
        makePackage(1440, {"--volume-size", "200k", "--test-header-records", "5"}, "-split");
    // Makes sure the volume size really split the package; otherwise the rest would only repeat
    // the single-file case.
    ASSERT_TRUE(fs::exists(program.parent_path() / "DISK2.DAT"));
    fs::path target = dir / "new-split.img";
    auto result = regenerate(program, {"A:=" + target.string()});
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_TRUE(test::readFile(target) == test::readFile(sourceImage));
}

TEST_F(ImageWriterTest, NoToTheEraseWarningLeavesTheDisketteUntouched) {
    fs::path program = makePackage(720);
    fs::path target = formattedTarget(720);
    const std::string before = test::readFile(target);
    // Continue, Enter for the new diskette, then no; or the input ends before the answer.
    for (std::string_view input : {"y\n\nn\n", "y\n\n"}) {
        // The empty option list drops --yes, so the answers come from `input`.
        auto result = regenerate(program, {"A:=" + target.string()}, "a:", {}, input);
        EXPECT_EQ(result.exitCode, 1);
        // The output must stop at the question itself: neither an echoed answer nor a failure
        // message may follow it.
        EXPECT_TRUE(result.out.ends_with(kDosEraseWarning)) << result.out;
        EXPECT_NE(result.out.find(kDosNewDiskettePrompt), std::string::npos);
        EXPECT_TRUE(test::readFile(target) == before);
    }
    // A target file made for the run is not left behind either.
    fs::path made = dir / "made.img";
    auto result = regenerate(program, {"A:=" + made.string()}, "a:", {}, "y\n\nn\n");
    EXPECT_EQ(result.exitCode, 1);
    // The target did not exist before the run, so after a refusal it must not exist either.
    EXPECT_FALSE(fs::exists(made));
}

TEST_F(ImageWriterTest, ATargetOfAnotherTypeIsRefusedUntouched) {
    struct Case {
        int imageKilobytes;
        int targetKilobytes;
        std::vector<std::string> targetFormat;  // mkfs.fat options
        std::string what;
    };
    // The first two cases differ in capacity. The others keep the capacity and change one
    // formatting option each, so that a single differing parameter has to be enough for a refusal.
    const Case cases[] = {
        {1440, 720, {}, "a 720 KB target for a 1.44 MB image"},
        {720, 1440, {}, "a 1.44 MB target for a 720 KB image"},
        {360, 360, {"-r", "224"}, "another number of root entries"},
        {1440, 1440, {"-s", "2"}, "another cluster size"},
        {1440, 1440, {"-f", "1"}, "one FAT instead of two"},
        {1440, 1440, {"-M", "0xF8"}, "another media descriptor"},
    };
    for (const auto& c : cases) {
        fs::path program = makePackage(c.imageKilobytes);
        fs::path target = formattedTarget(c.targetKilobytes, c.targetFormat);
        const std::string before = test::readFile(target);
        auto result = regenerate(program, {"A:=" + target.string()});
        EXPECT_EQ(result.exitCode, 1) << c.what;
        // Places the refusal after the erase question was answered and before the creation
        // message, so the target's type is checked before writing starts.
        EXPECT_TRUE(result.out.ends_with(kDosEraseWarning + "y\r\n" + kTypeFailure))
            << c.what << result.out;
        EXPECT_TRUE(test::readFile(target) == before) << c.what;
    }
}

TEST_F(ImageWriterTest, ATargetThatDiffersOnlyInReservedSectorsIsOverwritten) {
    fs::path program = makePackage(1440);
    fs::path target = formattedTarget(1440, {"-R", "4"});
    const std::string before = test::readFile(target);
    const std::string source = test::readFile(sourceImage);
    // Offset 14 of the boot sector holds the reserved sector count. The 12 bytes from offset 16
    // run from the number of FATs to the number of heads. The two assertions prove that mkfs.fat
    // produced just the difference this test needs.
    ASSERT_NE(before.substr(14, 2), source.substr(14, 2));
    ASSERT_EQ(before.substr(16, 12), source.substr(16, 12)) << "only the reserved count differs";
    auto result = regenerate(program, {"A:=" + target.string()});
    ASSERT_EQ(result.exitCode, 0) << result.out;
    // The target ends up with the source's reserved count too, because the whole image is written
    // over it and only the serial is kept.
    EXPECT_TRUE(test::readFile(target) == test::withSerial(source, test::serialOf(before)));
}

// The decoded stream of a diskette image as regen-pack writes it: mode 1, the header with the
// image's parameters and no records, then every sector behind its address.
std::string imageStream(const std::string& image, int sectorsPerTrack, int heads) {
    // The length is given because the text contains zero bytes, which would otherwise end the
    // string after its first character.
    std::string stream("\x01\x00\x00\x00", 4);
    // The 17 parameter bytes are boot sector offsets 11 to 27. Within them, bytes per sector is at
    // 0, the sector total at 8, sectors per track at 13 and heads at 15; the edits in a later test
    // use these offsets.
    stream += image.substr(11, 17);
    stream += '\0';
    const int sectors = static_cast<int>(image.size() / 512);
    for (int at = 0; at < sectors; ++at) {
        // Sector 20 of an image with 9 sectors per track and 2 heads is on track side 2, which is
        // cylinder 1, head 0, sector 3. Sector numbers start at 1, cylinders and heads at 0.
        const int track = at / sectorsPerTrack;
        stream += static_cast<char>(track / heads);
        stream += static_cast<char>(track % heads);
        stream += static_cast<char>(at % sectorsPerTrack + 1);
        stream += image.substr(static_cast<std::size_t>(at) * 512, 512);
    }
    return stream;
}

// 1 + 2 + 1 + 17 + 1 = 22. This must agree with what imageStream writes before the first sector,
// since the truncation cases are counted from it.
constexpr std::size_t kStreamHeaderSize = 22;  // mode, word, byte, parameters, record count
constexpr std::size_t kStreamBpb = 4;

// Packs a stream as given, so a test can cut it short or edit its header, which packing a real
// image would not allow. `name` keeps the packages of different cases apart. A packing failure is
// recorded, but the path is still returned.
fs::path packRawStream(const test::TempDir& dir, const std::string& stream,
                       const std::string& name) {
    fs::path streamFile = dir / (name + ".stream");
    test::writeFile(streamFile, stream);
    fs::path program = dir / ("raw-" + name) / "DISK.EXE";
    fs::create_directories(program.parent_path());
    auto packed = test::runBinary(REGEN_PACK_BINARY,
                                  {"--test-raw-stream", streamFile.string(), program.string()});
    EXPECT_EQ(packed.exitCode, 0) << packed.err;
    return program;
}

TEST_F(ImageWriterTest, SectorsOutOfOrderStopTheRunBeforeTheirTrack) {
    // The swap is in cylinder 3, head 1. With two heads, 3 * 2 + 1 = 7 track sides come before it.
    fs::path program = makePackage(360, {"--test-swap-sectors", "3:1"});
    fs::path target = formattedTarget(360);
    const std::string before = test::readFile(target);
    auto result = regenerate(program, {"A:=" + target.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.ends_with(kFormatFailure)) << result.out;
    // Cylinders 0 to 2 and head 0 of cylinder 3 were written; nothing from there on.
    EXPECT_EQ(test::countOf(result.out, kDosPercentMark), 7u);
    // Track side 7 itself must also be untouched, so its sectors are checked before the track is
    // written and not while writing it.
    expectTracksWritten(target, before, test::readFile(sourceImage), 7, 9);
}

TEST_F(ImageWriterTest, AStreamThatEndsEarlyIsAFormatError) {
    fs::path source = dir / "short.img";
    test::makeFatImage(source, 360, "0BADF00D");
    test::putFiles(source, test::sampleFiles(360, 3), dir.path);
    const std::string stream = imageStream(test::readFile(source), 9, 2);
    // A sector takes 515 bytes in the stream, 3 for its address and 512 of data, and a track side
    // of 9 sectors takes 4,635.
    const std::size_t sector = 3 + 512, track = 9 * sector;
    struct Case {
        std::size_t length;  // of the stream that is kept
        int tracksWritten;   // -1: refused before a diskette is asked for
    };
    // The lengths lie around the boundaries. 21 bytes is one short of a header and 22 is a header
    // with no data. 22 + 3 * 4,635 + 4 * 515 = 15,987 ends inside the fourth track side, so three
    // are written. The last case lacks one byte of the 80th, so 79 are written.
    const Case cases[] = {
        {1, -1},
        {3, -1},
        {10, -1},
        {kStreamHeaderSize - 1, -1},
        {kStreamHeaderSize, 0},
        {kStreamHeaderSize + 2, 0},
        {kStreamHeaderSize + 3 + 100, 0},
        {kStreamHeaderSize + 3 * track + 4 * sector, 3},
        {kStreamHeaderSize + 80 * track - 1, 79},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        fs::path program = packRawStream(dir, stream.substr(0, c.length), std::to_string(c.length));
        fs::path target = formattedTarget(360);
        const std::string before = test::readFile(target);
        auto result = regenerate(program, {"A:=" + target.string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.out.ends_with(kFormatFailure)) << result.out;
        // A complete header is enough for the run to ask for a diskette; with an incomplete one it
        // must fail before the prompt.
        EXPECT_EQ(result.out.find(kDosNewDiskettePrompt) != std::string::npos,
                  c.tracksWritten >= 0);
        // Turns -1 into 0, so a run refused early is also checked for an entirely unchanged
        // target.
        const int tracks = std::max(c.tracksWritten, 0);
        EXPECT_EQ(test::countOf(result.out, kDosPercentMark), static_cast<std::size_t>(tracks));
        expectTracksWritten(target, before, test::readFile(source), tracks, 9);
    }
}

TEST_F(ImageWriterTest, AnImageNoDisketteCanTakeIsRefusedBeforeADisketteIsAskedFor) {
    fs::path target = formattedTarget(1440);
    const std::string before = test::readFile(target);
    // The missing prompt is what sets this apart from a target of the wrong type: here the image's
    // own parameters are refused, before a diskette matters.
    auto expectRefused = [&](const fs::path& program, const std::string& what) {
        auto result = regenerate(program, {"A:=" + target.string()});
        EXPECT_EQ(result.exitCode, 1) << what;
        EXPECT_TRUE(result.out.ends_with(kTypeFailure)) << what << result.out;
        EXPECT_EQ(result.out.find(kDosNewDiskettePrompt), std::string::npos) << what;
        EXPECT_TRUE(test::readFile(target) == before) << what;
    };
    // A real 2.88 MB image: a track side of 36 sectors (18,432 bytes) is more than one
    // transfer can carry.
    fs::path large = dir / "large.img";
    test::makeFatImage(large, 2880, "22223333");
    fs::path largeProgram = dir / "large/DISK.EXE";
    test::packImage(large, largeProgram);
    expectRefused(largeProgram, "2.88 MB");

    // Parameters edited in the stream header of a 1.44 MB image.
    const std::string stream = imageStream(before, 18, 2).substr(0, kStreamHeaderSize + 18 * 515);
    struct Edit {
        std::size_t field;  // offset in the parameters
        std::uint16_t value;
    };
    struct Case {
        std::vector<Edit> edits;
        std::string what;
    };
    // 300 sectors with one per track and one head make 300 cylinders; 18 sectors of 1,024 bytes
    // make 18,432 bytes, the same track size as the 2.88 MB image. 10 sectors are fewer than the
    // 18 * 2 = 36 of one cylinder. The edits that reach 300 cylinders or 256 heads change several
    // fields together.
    const Case cases[] = {
        {{{13, 0}}, "no sectors per track"},
        {{{15, 0}}, "no heads"},
        {{{8, 0}}, "no sectors"},
        {{{0, 0}}, "sectors of no bytes"},
        {{{0, 300}}, "sectors of 300 bytes"},
        {{{0, 1024}}, "a track side of 18 sectors of 1,024 bytes"},
        {{{8, 300}, {13, 1}, {15, 1}}, "300 cylinders"},
        {{{8, 512}, {13, 1}, {15, 256}}, "256 heads"},
        {{{8, 10}}, "fewer sectors than one cylinder holds"},
    };
    for (const auto& c : cases) {
        std::string edited = stream;
        for (const auto& edit : c.edits) {
            // The fields are little-endian, low byte first: 300 is stored as 0x2C, 0x01.
            edited[kStreamBpb + edit.field] = static_cast<char>(edit.value);
            edited[kStreamBpb + edit.field + 1] = static_cast<char>(edit.value >> 8);
        }
        // The position in the array names the package. This works because the loop takes `c` by
        // reference; a copy would have an unrelated address.
        expectRefused(packRawStream(dir, edited, std::to_string(&c - cases)), c.what);
    }
}

TEST_F(ImageWriterTest, AWriteProtectedTargetIsNotWritten) {
    fs::path program = makePackage(720);
    fs::path target = formattedTarget(720);
    const std::string before = test::readFile(target);
    // Takes away write permission for owner, group and others but leaves reading possible, so the
    // target's type can still be checked.
    fs::permissions(target,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    auto result = regenerate(program, {"A:=" + target.string()});
    EXPECT_EQ(result.exitCode, 1);
    // The failure comes after the creation message, so the run got past the type check and stopped
    // at writing.
    EXPECT_TRUE(result.out.ends_with(kDosCreating + kIoFailure)) << result.out;
    EXPECT_TRUE(test::readFile(target) == before);
}

TEST_F(ImageWriterTest, TheTargetDriveFollowsTheDrivesThatHoldDiskettes) {
    fs::path program = makePackage(360);
    const std::string promptA = dosText("ドライブＡに入れて");
    const std::string promptB = dosText("ドライブＢに入れて");
    // `diskette` is the drive that holds the target image and `target` the drive named on the
    // command line. Their combination decides whether the image is reached.
    struct Case {
        std::string diskette;  // the --diskette drive, or none
        std::string target;
        bool written;
        std::string what;
    };
    const Case cases[] = {
        {"A:", "b:", true, "one drive: B: is the physical drive A:"},
        {"B:", "b:", true, "the target in B:"},
        {"", "a:", false, "no diskette at all"},
        {"B:", "a:", false, "two drives and none in A:"},
    };
    for (const auto& c : cases) {
        fs::path target = formattedTarget(360);
        const std::string before = test::readFile(target);
        std::vector<std::string> diskettes;
        // An empty drive means no --diskette option at all; the image is still made, to check that
        // it stays unchanged.
        if (!c.diskette.empty()) {
            diskettes.push_back(c.diskette + "=" + target.string());
        }
        auto result = regenerate(program, diskettes, c.target);
        // The prompt names the drive from the command line, even in the first case, where the
        // diskette is really in A:.
        const std::string& prompt = c.target == "a:" ? promptA : promptB;
        EXPECT_NE(result.out.find(prompt), std::string::npos) << c.what;
        if (c.written) {
            EXPECT_EQ(result.exitCode, 0) << c.what << result.out;
            EXPECT_TRUE(test::readFile(target) ==
                        test::withSerial(test::readFile(sourceImage), test::serialOf(before)))
                << c.what;
        } else {
            EXPECT_EQ(result.exitCode, 1) << c.what;
            // Unlike with a write-protected target, the creation message is missing: an empty
            // drive already fails before writing starts.
            EXPECT_TRUE(result.out.ends_with(kDosEraseWarning + "y\r\n" + kIoFailure)) << c.what;
            EXPECT_TRUE(test::readFile(target) == before) << c.what;
        }
    }
    // The real binary says on standard error which drive was found empty.
    auto result = test::runBinary(REGEN_BINARY, {"--yes", program.string(), "b:"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("drive B: holds no diskette; give it one with --diskette B:=FILE"),
              std::string::npos)
        << result.err;
}

TEST_F(ImageWriterTest, ABlockDeviceIsATargetAndAReadOnlyOneIsNotWritten) {
    SKIP_UNDER_NODE("its C library reaches no block devices");
    fs::path program = makePackage(1440);
    fs::path target = formattedTarget(1440);
    const std::string before = test::readFile(target);
    // The flag asks for a read-only device. The image file stays writable, so it is the device
    // that has to stop the write.
    std::string device = test::attachLoopDevice(target, true);
    if (device.empty()) {
        GTEST_SKIP() << "no loop device can be set up here (losetup, root)";
    }
    auto result = regenerate(program, {"A:=" + device});
    // Detached before the checks, so that a failed assertion cannot leave the device attached. The
    // same order is kept in the second half.
    test::detachLoopDevice(device);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.ends_with(kDosCreating + kIoFailure)) << result.out;
    EXPECT_TRUE(test::readFile(target) == before);

    device = test::attachLoopDevice(target, false);
    // An assertion and not a skip: the first attachment worked, so this one is expected to work
    // too.
    ASSERT_FALSE(device.empty());
    result = regenerate(program, {"A:=" + device});
    test::detachLoopDevice(device);
    ASSERT_EQ(result.exitCode, 0) << result.out;
    // `before` still supplies the right serial because the read-only run left the image as it was.
    EXPECT_TRUE(test::readFile(target) ==
                test::withSerial(test::readFile(sourceImage), test::serialOf(before)));
    expectFilesReadBack(target);
}

}  // namespace
}  // namespace regen
