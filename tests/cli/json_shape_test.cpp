// The one JSON shape of --list --json and --identify --json, checked with jq over every kind
// of package and failure: always an array, "format": 1 in every object, the files of both kinds
// under .files, a diskette's geometry, label and serial under .diskette, and failures as
// objects with "error" in the same array; and the same output whatever --jobs says.
#include <gtest/gtest.h>

#include "fat_images.h"
#include "test_support.h"

namespace regen {
namespace {

namespace fs = std::filesystem;

// What every object of --list --json is, as jq checks it.
constexpr const char* kListingShape = R"(
def file: (.path|type) == "string" and (.directory|type) == "boolean"
  and (.size|type) == "number" and (.date|test("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"))
  and (.time|test("^[0-9]{2}:[0-9]{2}:[0-9]{2}$")) and (.attributes|test("^0x[0-9a-f]{2}$"));
def diskette: (.bytesPerSector, .totalSectors, .sectorsPerTrack, .heads, .cylinders,
  .mediaDescriptor|type) == "number"
  and (.fileSystem == "FAT12" or .fileSystem == "FAT16" or .fileSystem == null)
  and has("label") and has("serial") and has("freeBytes")
  and (.fileSystem != null or (.noFileSystem|type) == "string");
def failure: (.error.cause|type) == "string" and (.error.text|type) == "string";
def listing: .format == 1 and (.program|type) == "string" and
  if has("error") then failure
  else (.volumes|all((.name|type) == "string" and (.size|type) == "number"))
    and (.script|all((.keyword|type) == "string" and (.text|type) == "string"))
    and (.files|all(file))
    and if .mode == "files" then .diskette == null
        elif .mode == "diskette" then (.diskette|diskette)
        else false end
  end;
type == "array" and all(listing)
)";

// In jq a comma binds tighter than a pipe, so `type` is applied to volume, volumes and timeStamp
// in turn and each must be a number; an absent field has type "null" and fails. `all` is true for
// an empty array, which is why the test compares the list of kinds as well.
constexpr const char* kIdentityShape = R"(
type == "array" and all(.format == 1 and (.file|type) == "string" and
  (.kind|IN("program", "companion", "damaged", "other", "directory", "special", "unreadable"))
  and if .kind|IN("program", "companion", "damaged")
      then (.volume, .volumes, .timeStamp|type) == "number" else true end
  and if .kind == "unreadable" then (.error.cause|type) == "string" else true end)
)";

// Each check goes the same way: the binary prints JSON, jq() saves it and runs a filter over it,
// and the test compares jq's one-line answer. The packages cover a file set, a diskette with a
// file system and one without.
struct JsonShapeTest : ::testing::Test {
    void SetUp() override {
        // toolsAbsence gives an empty string when every tool was found. Otherwise its text becomes
        // the reason for the skip, and a skip in SetUp keeps the test body from running.
        if (std::string missing = test::toolsAbsence({"jq", "mkfs.fat", "mcopy", "mmd"});
            !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    test::RunOutput regen(const std::vector<std::string>& arguments) {
        return test::runBinary(REGEN_BINARY, arguments, {}, dir.path);
    }
    // jq's answer to `program` over `json`: its output, or "jq: ..." when it fails.
    std::string jq(const std::string& json, const std::string& program) {
        // The same file is overwritten on each call, so every answer belongs to the JSON just
        // passed in.
        test::writeFile(dir / "out.json", json);
        // With -c jq prints each result on a single line ending in a line feed, which is why the
        // expected strings end in "\n".
        auto result = test::runTool("jq", {"-c", program, "out.json"}, dir.path);
        // A jq failure is returned as text instead of being reported here, so the caller's
        // comparison fails and shows jq's own message.
        return result.exitCode == 0 ? result.out : "jq: " + result.err;
    }
    // A 1.44 MB diskette labelled DRIVERS with a file and a folder; without a FAT when asked.
    fs::path diskettePackage(const std::string& folder, bool withFileSystem) {
        // The image is named after the folder, so the packages "fat" and "raw" do not overwrite
        // each other's image.
        const fs::path image = dir / (folder + ".img");
        test::makeFatImage(image, 1440, "1A2B3C4D", {"-n", "DRIVERS"});
        test::putFiles(image, {{"README.TXT", "read me\r\n"}, {"UTILS/SETUP.EXE", "MZ"}}, dir.path);
        if (!withFileSystem) {
            std::string bytes = test::readFile(image);
            // Offset 16 of a FAT boot sector holds the number of FATs. Zero makes the file system
            // unreadable while the size and the other boot sector fields stay as they were.
            bytes[16] = 0;  // no FAT copy at all
            test::writeFile(image, bytes);
        }
        test::packImage(image, dir / folder / "DISK.EXE");
        return dir / folder / "DISK.EXE";
    }
    test::TempDir dir;
};

TEST_F(JsonShapeTest, EveryKindOfPackageAndFailureHasTheOneShape) {
    SKIP_UNDER_NODE("the shell that pipes it to jq cannot start the program, which node runs");
    // B.TXT gets the attributes 0x21 explicitly, while A.TXT takes the helper's default, which the
    // listing below shows as 0x20.
    test::pack(test::rawPackage(test::fileSetStream({{"A.TXT", "a"}, {"SUB\\B.TXT", "b", 0x21}}),
                                dir / "set/SET.EXE"));
    diskettePackage("fat", true);
    diskettePackage("raw", false);
    test::writeFile(dir / "bad/BAD.EXE", test::randomBytes(4000, 2));
    // The order matters: the filters below pick objects by position, from .[0] for the file set to
    // .[4] for the random bytes.
    const std::vector<std::string> programs = {"set/SET.EXE", "fat/DISK.EXE", "raw/DISK.EXE",
                                               "GONE.EXE", "bad/BAD.EXE"};
    std::vector<std::string> arguments = {"--list", "--json"};
    arguments.insert(arguments.end(), programs.begin(), programs.end());
    auto listed = regen(arguments);
    // The missing PROGRAM settles the exit code although another one fails after it, and all five
    // still get their object.
    EXPECT_EQ(listed.exitCode, 2) << "a missing PROGRAM among them";
    EXPECT_EQ(jq(listed.out, kListingShape), "true\n") << listed.out;
    EXPECT_EQ(jq(listed.out, "[.[].program]"),
              "[\"set/SET.EXE\",\"fat/DISK.EXE\",\"raw/DISK.EXE\",\"GONE.EXE\",\"bad/BAD.EXE\"]\n");
    // One backslash in the path is two in the JSON text and four in this literal.
    EXPECT_EQ(jq(listed.out, "[.[0].files[] | [.path, .directory, .attributes]]"),
              "[[\"A.TXT\",false,\"0x20\"],[\"SUB\\\\B.TXT\",false,\"0x21\"]]\n");
    // 1440 KB in sectors of 512 bytes makes 2880. The folder UTILS has an entry of its own here,
    // whereas the file set above lists SUB\B.TXT without one for SUB.
    EXPECT_EQ(jq(listed.out,
                 ".[1] | [.mode, .diskette.fileSystem, .diskette.label, "
                 ".diskette.serial, .diskette.totalSectors, [.files[].path]]"),
              "[\"diskette\",\"FAT12\",\"DRIVERS\",\"1A2B-3C4D\",2880,"
              "[\"README.TXT\",\"UTILS\",\"UTILS\\\\SETUP.EXE\"]]\n");
    // A diskette without a readable file system is no failure: it keeps its object, with a null
    // file system and an empty list of files.
    EXPECT_EQ(jq(listed.out, ".[2] | [.diskette.fileSystem, .files]"), "[null,[]]\n");
    EXPECT_EQ(jq(listed.out,
                 "[.[3].error.cause, (.[4].error.cause | startswith(\"not a "
                 "self-regenerating package\"))]"),
              "[\"no such file\",true]\n");

    // One PROGRAM is an array of one; the order and the bytes do not depend on --jobs.
    auto one = regen({"--list", "--json", "set/SET.EXE"});
    EXPECT_EQ(jq(one.out, "length"), "1\n");
    std::vector<std::string> many = {"--list", "--json", "--jobs=1"};
    // Four rounds of five programs make 20 PROGRAMs, more than the six jobs below, so jobs must
    // take turns and failures fall among successes.
    for (int round = 0; round < 4; ++round) {
        many.insert(many.end(), programs.begin(), programs.end());
    }
    auto oneAtATime = regen(many);
    // Index 2 is the --jobs argument. Replacing it in place leaves the rest of the command line
    // identical for both runs.
    many[2] = "--jobs=6";
    auto sideBySide = regen(many);
    EXPECT_EQ(jq(oneAtATime.out, "length"), "20\n");
    // Compared byte for byte, since jobs that finish out of turn would otherwise put the objects
    // in another order.
    EXPECT_EQ(sideBySide.out, oneAtATime.out);
    EXPECT_EQ(sideBySide.err, oneAtATime.err);
    EXPECT_EQ(sideBySide.exitCode, oneAtATime.exitCode);
}

TEST_F(JsonShapeTest, IdentifyHasTheSameArrayAndFormat) {
    SKIP_UNDER_NODE("the shell that pipes it to jq cannot start the program, which node runs");
    // 90000 bytes at 50000 a volume need two volumes, which gives the test both a program and a
    // companion, TWO1.DAT.
    PackageOptions options = test::rawPackage(
        test::fileSetStream({{"BIG.BIN", test::randomBytes(90000, 3)}}), dir / "two/TWO.EXE");
    options.volumeSize = 50000;
    test::pack(options);
    test::writeFile(dir / "other.txt", "hello");
    fs::create_directories(dir / "folder");
    auto identified = regen({"--identify", "--json", "--jobs=3", "two/TWO.EXE", "two/TWO1.DAT",
                             "other.txt", "folder", "GONE"});
    // A name that does not exist ends --identify with 1, where --list ends with 2 for a missing
    // PROGRAM.
    EXPECT_EQ(identified.exitCode, 1) << "an unreadable file";
    EXPECT_EQ(jq(identified.out, kIdentityShape), "true\n") << identified.out;
    // The kinds come in the order of the arguments although three jobs worked on them.
    EXPECT_EQ(jq(identified.out, "[.[].kind]"),
              "[\"program\",\"companion\",\"other\",\"directory\",\"unreadable\"]\n");
}

}  // namespace
}  // namespace regen
