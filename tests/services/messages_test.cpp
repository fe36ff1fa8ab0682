// The message catalogue's exact bytes and the placeholder formatter.
#include "services/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "test_support.h"

namespace regen {
namespace {

using test::sjis;

// Checks the message catalogue from two sides: the Japanese texts byte by byte as Shift-JIS, and
// the English ones against their Japanese sources for the same placeholders and line ends. The
// fixture fills a fresh catalogue through the codec before each of its tests, and text() looks
// messages up in it. formatText() then puts values into such a text or into a literal format.
struct MessagesTest : ::testing::Test {
    // No language is passed, so the fixture's tests see the Japanese texts. A failed assertion
    // here keeps the test body from running on an unfilled catalogue.
    void SetUp() override { ASSERT_TRUE(initMessageCatalogue(catalogue, codec)); }
    const std::string& text(MessageId id) { return messageText(catalogue, id); }
    TextCodec codec;
    MessageCatalogue catalogue;
};

TEST_F(MessagesTest, EveryTextHasItsShiftJisLength) {
    // Byte lengths in code page 932, line feed included, as counted by another converter.
    const std::pair<MessageId, std::size_t> lengths[] = {
        {MSG_BANNER, 55},
        {MSG_PROCESSED_ON, 22},
        {MSG_CREATING_DISKETTE, 31},
        {MSG_CREATING_FILES, 27},
        {MSG_DISKETTE_DONE, 43},
        {MSG_FILES_DONE, 29},
        {MSG_FILE_CREATED, 34},
        {MSG_PERCENT_DONE, 27},
        {MSG_NEED_VOLUME, 93},
        {MSG_READING_DATA, 43},
        {MSG_CONTINUE_YN, 28},
        {MSG_ERASE_WARNING_YN, 81},
        {MSG_INSERT_DISKETTE, 48},
        {MSG_NEW_FORMATTED_DISKETTE, 36},
        {MSG_TARGET_DISKETTE, 18},
        {MSG_PROGRAM_DISKETTE, 38},
        {MSG_FILE_DISKETTE, 36},
        {MSG_CRC_ERROR, 25},
        {MSG_FILE_NOT_FOUND, 29},
        {MSG_FILE_IO_ERROR, 35},
        {MSG_CANNOT_OPEN, 33},
        {MSG_FILE_INVALID, 31},
        {MSG_DISKETTE_IO_ERROR, 41},
        {MSG_NEED_IN_SAME_DIR, 49},
        {MSG_BAD_PARAMETER, 27},
        {MSG_TERMINATED_ON, 35},
        {MSG_ABORT_NO_MEMORY, 41},
        {MSG_ABORT_WRONG_DISKETTE, 49},
        {MSG_ABORT_FORMAT_ERROR, 69},
        {MSG_ABORT_DISKETTE_TYPE, 55},
        {MSG_ABORT_MKDIR, 59},
        {MSG_INPUT_FILES_ARE, 16},
        {MSG_USAGE_DISKETTE_TARGET, 46},
        {MSG_USAGE_MODULE_TARGET, 74},
        {MSG_WIDE_DRIVE_A, 2},
        {MSG_WIDE_DRIVE_B, 2},
    };
    for (const auto& [id, length] : lengths) {
        // size() counts bytes, not characters: the wide drive letter is one character and has
        // length 2. On failure the source text is shown to tell which message it was.
        EXPECT_EQ(text(id).size(), length) << kMessageSource[id].japanese;
    }
}

TEST_F(MessagesTest, KeepsTheCharactersThatMatter) {
    // The banner's blank is the ideographic space 0x81 0x40.
    EXPECT_EQ(
        formatText(text(MSG_BANNER), {kVersionText}),
        sjis("(ディスケット/モジュール再生プログラム") + "\x81\x40" + sjis("バージョン 1.00C)\n"));
    // 32 bytes of Japanese and ten blanks before the line feed.
    const std::string& done = text(MSG_DISKETTE_DONE);
    // The message is 43 bytes long, so 11 remain after the first 32: the ten blanks and the line
    // feed.
    EXPECT_EQ(done.substr(32), std::string(10, ' ') + "\n");
    // The questions end without a line feed; the full-width signs are double-byte.
    EXPECT_TRUE(text(MSG_CONTINUE_YN).ends_with(sjis("（Ｙ／Ｎ）")));
    EXPECT_TRUE(text(MSG_ERASE_WARNING_YN).ends_with(sjis("（Ｙ／Ｎ）")));
    EXPECT_TRUE(text(MSG_ABORT_WRONG_DISKETTE).ends_with(sjis("。\n")));
    EXPECT_EQ(text(MSG_WIDE_DRIVE_A), "\x82\x60");
    EXPECT_EQ(LINE_ERASER.size(), 74u);
    // The CR returns to the start of the line, so the text printed next lands on the erased line.
    EXPECT_EQ(LINE_ERASER.back(), '\r');
}

TEST_F(MessagesTest, FormatsPlaceholdersOnce) {
    // The value is rounded, not cut off: 49.6 gives 50. The percent sign that follows is the
    // full-width one, so it is plain text to the formatter.
    EXPECT_EQ(formatText(text(MSG_PERCENT_DONE), {49.6}), sjis("作成が 50％ 完了しました\r"));
    EXPECT_EQ(formatText(text(MSG_PERCENT_DONE), {100.0}), sjis("作成が 100％ 完了しました\r"));
    // A substituted text is never read as a format: its "%s" stays.
    EXPECT_EQ(formatText(text(MSG_FILE_CREATED), {"OUT\\100%s.TXT", 7LL}),
              sjis("ファイル OUT\\100%s.TXT[7] が作成されました\n"));
    // 0.625 is exact in binary, so widening the float adds no stray digits to the six places.
    EXPECT_EQ(formatText("1 track is %f %%\n", {static_cast<double>(0.625f)}),
              "1 track is 0.625000 %\n");
    EXPECT_EQ(formatText("File %s(%u of %u) opened\n", {"A:\\X.EXE", 1LL, 3LL}),
              "File A:\\X.EXE(1 of 3) opened\n");
    // 4294967295 is the largest 32-bit unsigned value and must not come out as -1; %c takes a
    // character code, here 65 for A.
    EXPECT_EQ(formatText("%lu %ld %c:%s", {4294967295LL, -5LL, 65LL, "N"}), "4294967295 -5 A:N");
    // An empty text is a valid value: the blanks on either side of the placeholder then stand
    // together.
    EXPECT_EQ(formatText(text(MSG_BAD_PARAMETER), {""}), sjis("パラメーター  が無効です\n"));
}

// The placeholders of a text, in order, as formatText takes them.
std::vector<std::string> placeholdersOf(std::string_view text) {
    std::vector<std::string> found;
    // A placeholder needs at least two bytes, so a lone last % is not looked at. Adding to the
    // index instead of subtracting from the size keeps an empty text from wrapping around.
    for (std::size_t at = 0; at + 1 < text.size(); ++at) {
        if (text[at] != '%') {
            continue;
        }
        for (std::string_view placeholder :
             {"%%", "%s", "%c", "%ld", "%lu", "%d", "%u", "%.0f", "%f"}) {
            if (text.substr(at).starts_with(placeholder)) {
                found.emplace_back(placeholder);
                // Steps over the whole placeholder, with the loop adding the last byte. In "%%d"
                // this moves from 0 to 2, so the second % is not taken as the start of a "%d".
                at += placeholder.size() - 1;
                break;
            }
        }
    }
    return found;
}

TEST(MessageCatalogue, EnglishKeepsThePlaceholdersAndLinesInPlainAscii) {
    for (int id = 0; id < kMessageCount; ++id) {
        const MessageSource& source = kMessageSource[id];
        SCOPED_TRACE(source.japanese);
        // Values are handed over by position, so the same set in another order would also put them
        // in the wrong places.
        EXPECT_EQ(placeholdersOf(source.english), placeholdersOf(source.japanese));
        EXPECT_EQ(std::count(source.english.begin(), source.english.end(), '\n'),
                  std::count(source.japanese.begin(), source.japanese.end(), '\n'));
        // A text ending in CR is overwritten by the next one, and a question ends in neither CR
        // nor LF; a translation has to keep that behaviour on the screen.
        EXPECT_EQ(source.english.ends_with('\r'), source.japanese.ends_with('\r'));
        EXPECT_EQ(source.english.ends_with('\n'), source.japanese.ends_with('\n'));
        for (char c : source.english) {
            // Where char is signed, a byte such as 0x82 is negative and would pass the comparison
            // without the cast.
            EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << source.english;
        }
    }
    TextCodec codec;
    MessageCatalogue english;
    ASSERT_TRUE(initMessageCatalogue(english, codec, Language::English));
    EXPECT_EQ(formatText(messageText(english, MSG_PERCENT_DONE), {49.6}),
              "Creation 50% complete\r");
    // In English the drive letter is a single ASCII byte, where the Japanese catalogue has a
    // double-byte sign.
    EXPECT_EQ(messageText(english, MSG_WIDE_DRIVE_A), "A");
}

}  // namespace
}  // namespace regen
