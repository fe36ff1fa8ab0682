// The UTF-8 console conversion and line input.
#include "machine/console.h"

#include <gtest/gtest.h>

#include "host/memory/memory_host.h"
#include "test_support.h"

namespace regen {
namespace {

using test::sjis;

std::string filtered(const std::vector<std::string>& writes) {
    TextCodec codec;
    Utf8ConsoleFilter filter;
    std::string out;
    for (const auto& piece : writes) {
        filterForUtf8Console(filter, codec, piece, false, out);
    }
    filterForUtf8Console(filter, codec, {}, true, out);
    return out;
}

TEST(Utf8Console, ConvertsTextAndLineEnds) {
    struct Case {
        std::vector<std::string> writes;
        std::string expected;
    };
    const Case cases[] = {
        {{sjis("作成が 50％ 完了しました\r")}, "作成が 50％ 完了しました\r"},
        {{"a\r\nb\n"}, "a\nb\n"},
        {{"a\r", "\nb"}, "a\nb"},        // CR LF split across writes
        {{"50\r", "51\r"}, "50\r51\r"},  // progress lines overwrite themselves
        {{"\x95", "\x5C"}, "表"},        // a character split across writes
        {{"\xB1\xB2"}, "ｱｲ"},            // half-width katakana
        {{"\x80\xA0\xFD"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{"\x81\n"}, "\xEF\xBF\xBD\n"},  // a lead byte without its second byte
        {{"\x81"}, "\xEF\xBF\xBD"},      // the end of output inside a character
        {{"tab\there"}, "tab\there"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filtered(c.writes), c.expected);
    }
}

TEST(Utf8Console, ShowsControlsAndForeignEscapesVisibly) {
    struct Case {
        std::vector<std::string> writes;
        std::string expected;
    };
    const Case cases[] = {
        {{"\x1B[1;31mred\x1B[0m"}, "\x1B[1;31mred\x1B[0m"},  // colour passes
        {{"\x1B[", "31mred"}, "\x1B[31mred"},                // also split across writes
        {{"\x1B]0;title\x07"}, "^[]0;title^G"},              // a window title does not
        {{"\x1B[2J\x1B[H"}, "^[[2J^[[H"},                    // nor clearing the screen
        {{"bell\x07 back\x08 del\x7F nul", std::string(1, '\0')}, "bell^G back^H del^? nul^@"},
        {{"\x1B"}, "^["},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filtered(c.writes), c.expected);
    }
}

TEST(ConsoleInput, HandsOutLinesOfAtMost255Bytes) {
    std::string longLine = "x" + std::string(299, 'y') + "\n";
    MemoryHost host;
    host.console.input = longLine + "second\nlast";
    Console console(host);
    TextCodec codec;
    auto first = consoleReadLine(console, codec);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, longLine.substr(0, 255));
    EXPECT_EQ(consoleReadLine(console, codec), longLine.substr(255));
    EXPECT_EQ(consoleReadLine(console, codec), "second\n");
    EXPECT_EQ(consoleReadLine(console, codec), "last");
    EXPECT_FALSE(consoleReadLine(console, codec));
    EXPECT_FALSE(consoleReadLine(console, codec));
}

TEST(ConsoleOutput, DosModeWritesBytesWithCrLf) {
    MemoryHost host;
    Console console(host);
    console.mode = ConsoleMode::Dos;
    TextCodec codec;
    consoleWrite(console, codec, sjis("表\n") + "\x1B[2J\r");
    EXPECT_EQ(host.console.output, "");  // a file is written in larger pieces
    consoleFlush(console, codec);
    EXPECT_EQ(host.console.output, sjis("表") + "\r\n\x1B[2J\r");
}

}  // namespace
}  // namespace regen
