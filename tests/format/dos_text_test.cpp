// Per-character handling of Shift-JIS paths and the code page 932 conversion.
#include "format/dos_text.h"
#include "machine/text_codec.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace regen {
namespace {

using test::sjis;

TEST(ShiftJis, UpperCasingSkipsSecondBytes) {
    // ヂ is 0x83 0x61 and ッ 0x83 0x62: their second bytes are the letters a and b.
    ASSERT_EQ(sjis("ヂッ"), "\x83\x61\x83\x62");
    std::string text = sjis("aヂbッc表z") +
                       "\x83"
                       "a";  // a last lead byte keeps its pair too
    upperCaseDosText(text);
    EXPECT_EQ(text, sjis("AヂBッC表Z") +
                        "\x83"
                        "a");
}

TEST(ShiftJis, SplitsPathsPerCharacter) {
    struct Case {
        std::string path, drive, directory, baseName, extension;
    };
    const Case cases[] = {
        {"A:\\REGEN.EXE", "A:", "\\", "REGEN", ".EXE"},
        {"c:\\tools\\sub\\x.tar.gz", "c:", "\\tools\\sub\\", "x.tar", ".gz"},
        {"REGEN.EXE", "", "", "REGEN", ".EXE"},
        {"A:REGEN", "A:", "", "REGEN", ""},
        {"dir/name.ext", "", "dir/", "name", ".ext"},
        {"dir.d\\name", "", "dir.d\\", "name", ""},
        // 表 ends in 0x5C and ソ in 0x5C: neither is a separator.
        {sjis("C:\\表\\ソフト.EXE"), "C:", sjis("\\表\\"), sjis("ソフト"), ".EXE"},
        {sjis("表.EXE"), "", "", sjis("表"), ".EXE"},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        DosPathParts parts = splitDosPath(c.path);
        EXPECT_EQ(parts.drive, c.drive) << c.path;
        EXPECT_EQ(parts.directory, c.directory) << c.path;
        EXPECT_EQ(parts.baseName, c.baseName) << c.path;
        EXPECT_EQ(parts.extension, c.extension) << c.path;
        EXPECT_EQ(parts.drive + parts.directory + parts.baseName + parts.extension, c.path);
    }
    EXPECT_EQ(dosFileNamePart(sjis("A:\\DIR\\表")), sjis("表"));
    EXPECT_EQ(dosFileNamePart("NAME"), "NAME");
}

TEST(ShiftJis, ConvertsBothWaysAndKeepsInvalidBytes) {
    TextCodec codec;
    ASSERT_TRUE(textCodecReady(codec));
    EXPECT_EQ(shiftJisToUtf8(codec, sjis("ディスケット　表")), "ディスケット　表");
    EXPECT_EQ(sjis("（Ｙ／Ｎ）"), "\x81\x69\x82\x78\x81\x5E\x82\x6D\x81\x6A");
    EXPECT_FALSE(shiftJisToUtf8(codec, "\x80"));
    EXPECT_FALSE(utf8ToShiftJis(codec, "\xF0\x9F\x98\x80"));  // an emoji has no form
    EXPECT_EQ(dosNameToHost(codec, "AB\xFD"), "AB\xFD");
    EXPECT_EQ(hostNameToDos(codec, "x\xF0\x9F\x98\x80"), "x\xF0\x9F\x98\x80");
    EXPECT_EQ(dosNameToHost(codec, sjis("ソフト")), "ソフト");
}

}  // namespace
}  // namespace regen
