// The host side of --diskette: its values, what FILE may be, and the blank formatted diskette
// made for a FILE that does not exist yet.
#include "app/diskette_setup.h"

#include <gtest/gtest.h>

#include "cli/host_command_line.h"
#include "fat_images.h"
#include "machine/bios_diskette.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

// Each row's values become separate --diskette options in front of a package name and a target. A
// refused row yields no options, only exit code 2 and a text flagged as an error, in which the
// expected message is looked for as a substring.
TEST(DisketteOption, TakesDriveAOrBAndAFile) {
    const std::string usage = "--diskette takes A:=FILE or B:=FILE";
    struct Case {
        std::vector<std::string> values;
        std::string error;  // empty: accepted
    };
    // Drive letters are taken in either case, and the check for a repeated drive folds case too:
    // "A:=one.img" with "a:=two.img" counts as the same drive twice. The other refused rows cover
    // a wrong letter, a missing colon, an empty file name, two letters and a digit.
    const Case cases[] = {
        {{"b:=disk.img"}, ""},    {{"A:=a.img", "B:=/dev/fd0"}, ""},
        {{"C:=disk.img"}, usage}, {{"A=disk.img"}, usage},
        {{"A:="}, usage},         {{"AB:=disk.img"}, usage},
        {{"1:=disk.img"}, usage}, {{"A:=one.img", "a:=two.img"}, "--diskette gives drive A: twice"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"regen"};
        for (const auto& value : c.values) {
            arguments.push_back("--diskette");
            arguments.push_back(value);
        }
        arguments.push_back("DISK.EXE");
        arguments.push_back("a:");
        HostCommand command = parseHostCommandLine(arguments);
        if (c.error.empty()) {
            ASSERT_TRUE(command.options) << c.values[0];
            // One entry per option holds here because no value in the accepted rows gives its
            // drive twice or lists several images.
            EXPECT_EQ(command.options->diskettes.size(), c.values.size());
        } else {
            EXPECT_FALSE(command.options) << c.values[0];
            EXPECT_EQ(command.exitCode, 2);
            EXPECT_TRUE(command.textIsError);
            EXPECT_NE(command.text.find(c.error), std::string::npos) << command.text;
        }
    }
    HostCommand command = parseHostCommandLine({"regen", "--diskette", "b:=x.img", "P.EXE"});
    ASSERT_TRUE(command.options);
    // Drives are numbered from zero, so b: is drive 1.
    EXPECT_EQ(command.options->diskettes[0].drive, 1);
    EXPECT_EQ(command.options->diskettes[0].images, std::vector<std::string>{"x.img"});
    // A comma separates the images of one drive: they stay a single entry, in the order typed.
    command = parseHostCommandLine({"regen", "--diskette", "a:=d1.img,d2.img", "P.EXE"});
    ASSERT_TRUE(command.options);
    EXPECT_EQ(command.options->diskettes[0].images, (std::vector<std::string>{"d1.img", "d2.img"}));
    // A trailing comma would leave an empty name at the end of the list, so the whole command line
    // is refused.
    EXPECT_FALSE(parseHostCommandLine({"regen", "--diskette", "a:=d1.img,", "P.EXE"}).options);
    EXPECT_NE(parseHostCommandLine({"regen", "--help"}).text.find("--diskette"), std::string::npos);
}

// A skip in SetUp also keeps the test body from running, so the tests below can use the tools
// without checking for them again.
struct DisketteSetupTest : ::testing::Test {
    void SetUp() override {
        std::string missing = test::toolsAbsence({"mkfs.fat", "mcopy", "mmd", "mdir", "fsck.fat"});
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    // Formats an image of the given size, puts one file on it and packs it into a directory of its
    // own. Each call overwrites `source`, so a test must compare against it before making the next
    // package.
    fs::path makePackage(int kilobytes, const std::vector<std::string>& packOptions = {}) {
        fs::path image = dir / ("source-" + std::to_string(kilobytes) + ".img");
        fs::remove(image);
        // The serial has to be eight hex digits, so only the first three digits of the size go in:
        // 720 gives 5EED0720 and 1440 gives 5EED0144.
        test::makeFatImage(image, kilobytes, "5EED0" + std::to_string(kilobytes).substr(0, 3));
        test::putFiles(image, {{"A.TXT", "a file\r\n"}}, dir.path);
        // Read after the file is put on the image, so these are the very bytes that get packed.
        source = test::readFile(image);
        fs::path program = dir / ("package-" + std::to_string(kilobytes)) / "DISK.EXE";
        fs::remove_all(program.parent_path());
        test::packImage(image, program, packOptions);
        return program;
    }
    // The probe takes a DOS path, so the host path is translated through the harness's own host
    // and codec first. The result is empty when the package holds no diskette image.
    std::optional<BlankDisketteType> probe(const fs::path& program) {
        return probeDisketteImage(
            harness.machine,
            hostPathToDos(harness.machine.host, harness.machine.codec, program.string()));
    }
    test::TempDir dir;
    test::RunHarness harness;
    std::string source;
};

TEST_F(DisketteSetupTest, TheBlankForANewFileIsACleanEmptyDisketteOfTheImagesType) {
    for (const auto& type : test::kStandardTypes) {
        SCOPED_TRACE(type.kilobytes);
        fs::path program = makePackage(type.kilobytes);
        auto found = probe(program);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->bpb.sectorsPerTrack, type.sectorsPerTrack);
        EXPECT_EQ(std::string(found->serial.begin(), found->serial.end()), test::serialOf(source));

        fs::path blank = dir / ("blank-" + std::to_string(type.kilobytes) + ".img");
        auto created = createBlankDiskette(harness.machine.host, blank.string(), *found);
        ASSERT_TRUE(created) << created.error();
        const std::string made = test::readFile(blank);
        EXPECT_EQ(made.size(), source.size());
        // These 17 bytes, offsets 11 to 27 of the boot sector, run from the bytes per sector to
        // the number of heads. With them equal, both images describe the same FAT layout.
        EXPECT_EQ(made.substr(11, 17), source.substr(11, 17));
        EXPECT_EQ(test::serialOf(made), test::serialOf(source));
        // The boot sector's closing signature, at offsets 510 and 511.
        EXPECT_EQ(made.substr(510, 2), "\x55\xAA");
        EXPECT_EQ(test::fsckProblems(blank), "");
        auto listing = test::runTool("mdir", {"-i", blank.string(), "-b", "::/"});
        EXPECT_EQ(listing.out, "") << "a blank holds no files";

        // An existing file is never made over.
        auto again = createBlankDiskette(harness.machine.host, blank.string(), *found);
        ASSERT_FALSE(again);
        EXPECT_NE(again.error().find("cannot create"), std::string::npos);
        // The refused second call must not have truncated or rewritten the file either.
        EXPECT_TRUE(test::readFile(blank) == made);
    }
}

TEST_F(DisketteSetupTest, TheProbeFindsTheSerialAlsoWhenTheFirstTrackIsOutOfOrder) {
    fs::path program = makePackage(720, {"--test-swap-sectors", "0:0"});
    auto found = probe(program);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::string(found->serial.begin(), found->serial.end()), test::serialOf(source));
    // The run itself refuses the stream, and takes the blank made for it away again.
    fs::path target = dir / "new.img";
    auto result =
        test::runRegen({"--yes", "--diskette", "A:=" + target.string(), program.string(), "a:"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(fs::exists(target));
}

// The drives look at an image made for the run through the file they hold, and at its
// temporary name once, before it takes its own: a file put there meanwhile is not the run's.
TEST_F(DisketteSetupTest, AMadeImageWhoseTemporaryWasReplacedTakesNoName) {
    fs::path program = makePackage(720);
    const std::string programDos =
        hostPathToDos(harness.machine.host, harness.machine.codec, program.string());
    fs::path target = dir / "new.img";
    // The first round, with nothing replaced, shows that the same steps do succeed, so the failure
    // in the second can only come from the swapped file.
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced);
        // The first round leaves a finished image under this name. Were it still there, nothing
        // would be missing in the second round and madeImages would stay empty.
        fs::remove(target);
        DisketteSetup setup;
        ASSERT_TRUE(attachDiskettes(harness.machine, setup, {{kDriveA, {target.string()}}}, {}));
        ASSERT_TRUE(makeMissingDiskettes(harness.machine, setup, programDos, kDriveA));
        ASSERT_EQ(setup.madeImages.size(), 1u);
        const fs::path temporary = setup.madeImages[0].temporary;
        ASSERT_EQ(biosDisketteReset(harness.machine.diskettes, kDriveA), kBiosOk);
        if (replaced) {
            test::writeFile(dir / "other.img", "not the run's");
            // The rename puts another file under the temporary name while the drive keeps the one
            // it already holds. That is why the reset below still succeeds, and the swap comes to
            // light only when the setup is finished.
            fs::rename(dir / "other.img", temporary);
            EXPECT_EQ(biosDisketteReset(harness.machine.diskettes, kDriveA), kBiosOk);
        }
        auto finished = finishDisketteSetup(harness.machine, setup, 0);
        EXPECT_EQ(finished.ok(), !replaced);
        EXPECT_EQ(fs::exists(target), !replaced);
        if (replaced) {
            EXPECT_NE(finished.error().find("was replaced while it was written"),
                      std::string::npos);
            // The foreign file is left as it was, neither renamed to the target nor deleted, so
            // the test removes it itself.
            EXPECT_EQ(test::readFile(temporary), "not the run's");
            fs::remove(temporary);
        }
    }
}

TEST_F(DisketteSetupTest, NoBlankIsMadeWithoutADisketteImageToTakeIt) {
    // A file set: the run goes on, and no image file appears.
    test::writeFile(dir / "tree/F.TXT", "f");
    fs::path tree = dir / "set/TREE.EXE";
    fs::create_directories(tree.parent_path());
    test::pack(test::treePackage(dir / "tree", tree));
    // A file set carries no diskette type, so there is nothing a blank could be modelled on.
    EXPECT_FALSE(probe(tree));
    fs::path target = dir / "new.img";
    // Drive A: is given but the target is a host directory, so the missing image is never needed.
    auto result = test::runRegen({"--yes", "--diskette", "A:=" + target.string(), tree.string(),
                                  test::dosTarget(dir / "out")});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(test::readFile(dir / "out/F.TXT"), "f");
    EXPECT_FALSE(fs::exists(target));

    // A damaged package: the run reports its own failure, and no image file appears.
    fs::path program = makePackage(360);
    test::patchFile(program, fs::file_size(program) / 2, "damage");
    result =
        test::runRegen({"--yes", "--diskette", "A:=" + target.string(), program.string(), "a:"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DisketteSetupTest, ADamagedVolumeFailsTheRunAsOnADisketteThatExists) {
    // The blank is made after a glance at the stream that leaves the sums to the run: the run
    // fails as it does with a diskette that was there before, and takes the blank away.
    fs::path image = dir / "source.img";
    test::makeFatImage(image, 1440, "5EED1440");
    // Random bytes do not compress, so 700 KB of them cannot fit in one 360k volume and a
    // companion DISK1.DAT has to follow.
    test::putFiles(image, {{"RANDOM.BIN", test::randomBytes(700 * 1024, 7)}}, dir.path);
    // The damage goes first into the program's own volume, then into its companion.
    for (std::string volume : {"DISK.EXE", "DISK1.DAT"}) {
        SCOPED_TRACE(volume);
        fs::path program = dir / "package" / "DISK.EXE";
        // Packing afresh in an emptied directory keeps the damage of the first round out of the
        // second.
        fs::remove_all(program.parent_path());
        test::packImage(image, program, {"--volume-size", "360k"});
        ASSERT_TRUE(fs::exists(program.parent_path() / "DISK1.DAT"));
        fs::path damaged = program.parent_path() / volume;
        test::patchFile(damaged, fs::file_size(damaged) / 2, "damage");
        fs::path existing = dir / "existing.img";
        // The run may have written to this image before it failed, so each round formats a new
        // one.
        fs::remove(existing);
        test::makeFatImage(existing, 1440, "12345678");
        auto onExisting = test::runRegen(
            {"--yes", "--diskette", "A:=" + existing.string(), program.string(), "a:"});
        fs::path made = dir / "made.img";
        auto onNew =
            test::runRegen({"--yes", "--diskette", "A:=" + made.string(), program.string(), "a:"});
        EXPECT_EQ(onNew.exitCode, 1);
        // The two runs are given different image names, so equal output also means that neither
        // name appears in it.
        EXPECT_EQ(onNew.out, onExisting.out);
        EXPECT_EQ(onNew.err, onExisting.err);
        EXPECT_NE(onNew.err.find(volume), std::string::npos) << onNew.err;
        EXPECT_FALSE(fs::exists(made));
    }
}

// These faults end with exit code 2, as a bad --diskette value does, and not with the 1 of a run
// that fails on a damaged package.
TEST_F(DisketteSetupTest, AFileThatCannotServeAsADisketteIsAHostCommandLineFault) {
    fs::path program = makePackage(360);
    fs::create_directories(dir / "folder");
    struct Case {
        std::string file;
        std::string error;
    };
    // A directory and a character device exist but are of the wrong kind. The last path does not
    // exist and cannot be made, because its parent directories are missing.
    const Case cases[] = {
        {(dir / "folder").string(), "neither an image file nor a block device"},
        {"/dev/null", "neither an image file nor a block device"},
        {(dir / "no/such/dir/disk.img").string(), "cannot create"},
    };
    for (const auto& c : cases) {
        auto result = test::runBinary(
            REGEN_BINARY, {"--yes", "--diskette", "B:=" + c.file, program.string(), "b:"});
        EXPECT_EQ(result.exitCode, 2) << c.file;
        EXPECT_NE(result.err.find("regen: "), std::string::npos);
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "") << "the program does not start";
    }
}

}  // namespace
}  // namespace regen
