// The code page 932 table against the conversions it stands in for: glibc's iconv CP932 code
// for code, Windows' own code page 932 with its known differences, and the cases where a
// converter goes wrong.
#include "format/code_page_932.h"
#include "format/dos_text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace regen {
namespace {

constexpr std::uint8_t kLeadBytes[][2] = {{0x81, 0x9F}, {0xE0, 0xFC}};

bool isSurrogate(char32_t value) {
    return value >= 0xD800 && value <= 0xDFFF;
}

// The UTF-8 form of a scalar value.
std::string utf8Of(char32_t value) {
    std::string out;
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
    return out;
}

// The bytes of a code: one byte below 0x100, else lead and trail byte.
std::string codeBytes(unsigned code) {
    if (code < 0x100) {
        return std::string(1, static_cast<char>(code));
    }
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// The bytes in hexadecimal, the first 32 of a longer text.
std::string hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    constexpr std::size_t kShown = 32;
    std::string out;
    for (std::size_t at = 0; at < bytes.size() && at < kShown; ++at) {
        const auto byte = static_cast<std::uint8_t>(bytes[at]);
        out += out.empty() ? "" : " ";
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    if (bytes.size() > kShown) {
        out += " ... (" + std::to_string(bytes.size()) + " bytes)";
    }
    return out.empty() ? "(empty)" : out;
}

std::string shown(const std::optional<std::string>& text) {
    return text ? hexOf(*text) : "nothing";
}

// Every single byte and every double-byte code that converts, in code order.
std::vector<std::string> everyCode() {
    std::vector<std::string> codes;
    for (unsigned byte = 0; byte < 0x100; ++byte) {
        if (!isShiftJisLeadByte(static_cast<std::uint8_t>(byte)) &&
            codePage932ToUtf8(codeBytes(byte))) {
            codes.push_back(codeBytes(byte));
        }
    }
    for (const auto& range : kLeadBytes) {
        for (unsigned lead = range[0]; lead <= range[1]; ++lead) {
            for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
                if (codePage932ToUtf8(codeBytes(lead << 8 | trail))) {
                    codes.push_back(codeBytes(lead << 8 | trail));
                }
            }
        }
    }
    return codes;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& piece : pieces) {
        out += piece;
    }
    return out;
}

TEST(CodePage932, ConvertsBothWays) {
    struct Case {
        std::string_view codePage932, utf8;
    };
    const Case cases[] = {
        {"", ""},
        // 0x5C and 0x7E are ASCII's backslash and tilde, not a yen sign and an overline.
        {"C:\\DOS~1\\A.TXT", "C:\\DOS~1\\A.TXT"},
        {"\x81\x5F", "＼"},  // the full-width backslash
        // 表 and ソ end in 0x5C; the second bytes of ヂッ are the letters a and b.
        {"\x95\x5C\x83\x5C\x83\x74\x83\x67", "表ソフト"},
        {"\x83\x61\x83\x62", "ヂッ"},
        {"\xBF\xCC\xC4", "ｿﾌﾄ"},  // half-width katakana, single bytes
        {"\x81\x40", "\u3000"},   // the ideographic space
        {"\x87\x40", "①"},        // NEC's row 13
        {"\xFA\x40\xFC\x4B", "ⅰ黑"},
        {"\xF0\x40\xF9\xFC", "\uE000\uE757"},  // the user-defined area: private use
        {"\x81\x60", "～"},
        {"A:\\\x95\x5C\\\xBF\xCC\xC4.TXT\r\n", "A:\\表\\ｿﾌﾄ.TXT\r\n"},
        {std::string_view("\0\x88\x9F\0", 4), std::string_view("\0亜\0", 5)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codePage932ToUtf8(c.codePage932), c.utf8) << hexOf(c.codePage932);
        EXPECT_EQ(utf8ToCodePage932(c.utf8), c.codePage932) << c.utf8;
    }
}

// Several codes give one character (NEC's and IBM's copies of the same signs and kanji), and
// some characters are near another one: each goes back to one code, glibc's.
TEST(CodePage932, DuplicatesAndLookalikesGoBackToOneCode) {
    struct Case {
        std::string_view utf8;
        unsigned code;
        std::vector<unsigned> otherCodes;  // codes that give the same character
    };
    const std::vector<Case> cases = {
        {"≒", 0x81E0, {0x8790}},          // JIS row 2, not NEC's copy
        {"∵", 0x81E6, {0x879A, 0xFA5B}},  // JIS row 2, not NEC's or IBM's copy
        {"￢", 0x81CA, {0xEEF9, 0xFA54}},
        {"Ⅰ", 0x8754, {0xFA4A}},  // NEC's row 13, not IBM's copy
        {"ⅰ", 0xFA40, {0xEEEF}},  // IBM's, not NEC's selection of IBM's
        {"纊", 0xFA5C, {0xED40}},
        // Characters that no code gives, converted to the code of a lookalike.
        {"¥", 0x5C, {}},
        {"‾", 0x7E, {}},
        {"—", 0x815C, {}},  // an em dash to the horizontal bar (U+2015)
        {"‖", 0x8161, {}},
        {"−", 0x817C, {}},
        {"〜", 0x8160, {}},  // the wave dash to the full-width tilde
        {"¢", 0x8191, {}},
        {"£", 0x8192, {}},
        {"¬", 0x81CA, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8ToCodePage932(c.utf8), codeBytes(c.code)) << c.utf8;
        for (unsigned other : c.otherCodes) {
            EXPECT_EQ(codePage932ToUtf8(codeBytes(other)), c.utf8) << std::hex << other;
        }
    }
    EXPECT_EQ(codePage932ToUtf8("\x5C\x7E\x81\x5C\x81\x60"), "\\~―～");
}

// A text that a converter must refuse, and why.
struct Refused {
    std::string_view text;
    std::string_view fault;
};

TEST(CodePage932, RefusesBytesThatAreNoCodePage932) {
    const Refused cases[] = {
        {"\x81", "a lead byte at the end"},
        {"AB\x95", "a lead byte at the end of a text"},
        {"\x88\x9F\x81", "a lead byte at the end, after a code"},
        {"\x81\x20", "a lead byte before a space"},
        {"\x95\x0A", "a lead byte before a line end"},
        {"\x81\x7F", "a lead byte before 0x7F"},
        {"\x81\xFD", "a lead byte before 0xFD"},
        {"\xFC\xFF", "a lead byte before 0xFF"},
        {"\x80", "0x80 by itself"},
        {"A\xA0", "0xA0 by itself"},
        {"\xFD", "0xFD by itself"},
        {"\xFE", "0xFE by itself"},
        {"\xFF", "0xFF by itself"},
        {"\x81\xAD", "a code without a character in JIS row 2"},
        {"\x85\x40", "a code of the unassigned rows 9 to 12"},
        {"\xEB\x40", "a code between the JIS kanji and NEC's selection"},
        {"\xEE\xED", "a code in the gap of NEC's selection of IBM's"},
        {"\xFC\x4C", "a code after IBM's last kanji"},
    };
    for (const Refused& c : cases) {
        EXPECT_EQ(codePage932ToUtf8(c.text), std::nullopt) << c.fault;
        EXPECT_EQ(codePage932ToUtf8("\x95\x5C" + std::string(c.text)), std::nullopt) << c.fault;
    }
}

TEST(CodePage932, RefusesMalformedUtf8AndCharactersWithoutACode) {
    const Refused cases[] = {
        {"\xF0\x9F\x98\x80", "an emoji: a four-byte form"},
        {"𠮟", "a kanji beyond the Basic Multilingual Plane"},
        {"é", "a Latin letter"},
        {"€", "the euro sign"},
        {"\u00A0", "the no-break space"},
        {"\uFEFF", "the byte-order mark"},
        {"\U000E0080", "the first character after the tag characters"},
        {"\xC0\xAF", "an overlong '/' of two bytes"},
        {"\xC1\x9C", "an overlong '\\' of two bytes"},
        {"\xE0\x81\x9C", "an overlong '\\' of three bytes"},
        {"\xE0\x82\xA2", "an overlong cent sign, which has a code"},
        {"\xF0\x80\x80\xAF", "an overlong '/' of four bytes"},
        {"\xED\xA0\x80", "the first surrogate"},
        {"\xED\xBF\xBF", "the last surrogate"},
        {"\xF4\x90\x80\x80", "U+110000"},
        {"\xF5\x80\x80\x80", "a lead byte beyond U+10FFFF"},
        {"\xF8\x88\x80\x80\x80", "a five-byte form"},
        {"\x80", "a stray continuation byte"},
        {"\xE8\xA1", "a form cut short at the end"},
        {"\xE8\xA1 ", "a form cut short before a space"},
        {"\xE8 \xA1", "a form broken by a space"},
        {"\xFE", "0xFE, never in UTF-8"},
        {"\xFF", "0xFF, never in UTF-8"},
    };
    for (const Refused& c : cases) {
        EXPECT_EQ(utf8ToCodePage932(c.text), std::nullopt) << c.fault;
        EXPECT_EQ(utf8ToCodePage932("AB表" + std::string(c.text) + "ソ"), std::nullopt) << c.fault;
    }
}

TEST(CodePage932, LeavesOutTagCharacters) {
    EXPECT_EQ(utf8ToCodePage932("A\U000E0001\xE8\xA1\xA8\U000E007F"), "A\x95\x5C");
    EXPECT_EQ(utf8ToCodePage932("\U000E0000"), "");
}

TEST(CodePage932, EveryCodeGoesBackToACodeOfTheSameCharacter) {
    const std::vector<std::string> codes = everyCode();
    EXPECT_EQ(codes.size(), 128u + 63 + 9604);  // ASCII, half-width katakana, double-byte codes
    for (const std::string& code : codes) {
        const auto character = codePage932ToUtf8(code);
        ASSERT_TRUE(character) << hexOf(code);
        const auto back = utf8ToCodePage932(*character);
        ASSERT_TRUE(back) << hexOf(code);
        EXPECT_EQ(codePage932ToUtf8(*back), character) << hexOf(code);
    }
}

#if defined(_WIN32)

// Windows' own code page 932, strict both ways: bytes that are no character give nothing
// (MB_ERR_INVALID_CHARS), and so does a character that would need a best fit or the default
// character.
std::optional<std::string> windowsToUtf8(std::string_view codePage932) {
    if (codePage932.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(codePage932.size());
    const int wideLength =
        MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, codePage932.data(), size, nullptr, 0);
    if (wideLength <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, codePage932.data(), size, wide.data(),
                        wideLength);
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wideLength,
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wideLength, utf8.data(), length,
                        nullptr, nullptr);
    return utf8;
}

std::optional<std::string> windowsFromUtf8(std::string_view utf8) {
    if (utf8.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(utf8.size());
    const int wideLength =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (wideLength <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), wideLength);
    BOOL usedDefault = FALSE;
    const int length = WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength,
                                           nullptr, 0, nullptr, &usedDefault);
    if (length <= 0 || usedDefault) {
        return std::nullopt;
    }
    std::string codePage932(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, codePage932.data(),
                        length, nullptr, &usedDefault);
    return codePage932;
}

// Where Windows' code page 932 and glibc's differ; the table follows glibc. `windows` is what
// Windows gives.
struct WindowsDifference {
    std::string_view text;
    std::optional<std::string> windows;
};

// Code page 932 to Unicode: Windows gives 0x80 a C1 control. Windows' own table also gives
// 0xA0 and 0xFD to 0xFF characters of the private use area; Wine's refuses them, as glibc does.
const WindowsDifference kWindowsDifferencesToUnicode[] = {
    {"\x80", "\u0080"}, {"\xA0", "\uF8F0"}, {"\xFD", "\uF8F1"},
    {"\xFE", "\uF8F2"}, {"\xFF", "\uF8F3"},
};

// Unicode to code page 932: Windows gives those characters back their bytes, and gives no code
// to the lookalikes that glibc converts (see DuplicatesAndLookalikesGoBackToOneCode).
const WindowsDifference kWindowsDifferencesFromUnicode[] = {
    {"\u0080", "\x80"},  {"\uF8F0", "\xA0"},   {"\uF8F1", "\xFD"},  {"\uF8F2", "\xFE"},
    {"\uF8F3", "\xFF"},  {"¢", std::nullopt},  {"£", std::nullopt}, {"¥", std::nullopt},
    {"¬", std::nullopt}, {"—", std::nullopt},  {"‖", std::nullopt}, {"‾", std::nullopt},
    {"−", std::nullopt}, {"〜", std::nullopt},
};

// The tag characters, which glibc leaves out and Windows refuses.
constexpr char32_t kTagCharactersFirst = 0xE0000;
constexpr char32_t kTagCharactersLast = 0xE007F;

const WindowsDifference* knownDifference(std::span<const WindowsDifference> differences,
                                         std::string_view text) {
    for (const WindowsDifference& difference : differences) {
        if (difference.text == text) {
            return &difference;
        }
    }
    return nullptr;
}

// The table and Windows convert `text` alike, or as a known difference says.
template <typename Table, typename Windows>
void expectAsWindows(std::string_view text, Table table, Windows windows,
                     std::span<const WindowsDifference> differences) {
    const auto byTable = table(text);
    const auto byWindows = windows(text);
    if (byTable == byWindows) {
        return;
    }
    const WindowsDifference* known = knownDifference(differences, text);
    if (known == nullptr) {
        ADD_FAILURE() << hexOf(text) << ": the table gives " << shown(byTable) << ", Windows "
                      << shown(byWindows) << ", which no known difference says";
    } else if (byWindows != known->windows) {
        ADD_FAILURE() << hexOf(text) << ": Windows gives " << shown(byWindows) << ", not "
                      << shown(known->windows) << " as the known difference says";
    }
}

// Every single byte, and every lead byte before every byte.
TEST(CodePage932AgainstWindows, EveryCodeAsWindowsOrAKnownDifference) {
    for (unsigned first = 0; first < 0x100; ++first) {
        expectAsWindows(codeBytes(first), codePage932ToUtf8, windowsToUtf8,
                        kWindowsDifferencesToUnicode);
        if (isShiftJisLeadByte(static_cast<std::uint8_t>(first))) {
            for (unsigned second = 0; second < 0x100; ++second) {
                expectAsWindows(codeBytes(first << 8 | second), codePage932ToUtf8, windowsToUtf8,
                                kWindowsDifferencesToUnicode);
            }
        }
    }
    const std::string codes = joined(everyCode());
    EXPECT_EQ(codePage932ToUtf8(codes), windowsToUtf8(codes));
}

TEST(CodePage932AgainstWindows, EveryScalarValueBackAsWindowsOrAKnownDifference) {
    for (char32_t value = 0; value <= 0x10FFFF; ++value) {
        if (isSurrogate(value)) {
            continue;
        }
        const std::string utf8 = utf8Of(value);
        if (value >= kTagCharactersFirst && value <= kTagCharactersLast) {
            EXPECT_EQ(utf8ToCodePage932(utf8), "") << hexOf(utf8);
            EXPECT_EQ(windowsFromUtf8(utf8), std::nullopt) << hexOf(utf8);
            continue;
        }
        expectAsWindows(utf8, utf8ToCodePage932, windowsFromUtf8, kWindowsDifferencesFromUnicode);
    }
    const auto utf8 = codePage932ToUtf8(joined(everyCode()));
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8ToCodePage932(*utf8), windowsFromUtf8(*utf8));
}

#else

// glibc's own conversion, strict as the table's: nothing when iconv fails anywhere.
struct IconvConverter {
    iconv_t descriptor;
    explicit IconvConverter(const char* to, const char* from) : descriptor(iconv_open(to, from)) {}
    ~IconvConverter() {
        if (ready()) {
            iconv_close(descriptor);
        }
    }
    IconvConverter(const IconvConverter&) = delete;
    IconvConverter& operator=(const IconvConverter&) = delete;
    bool ready() const { return descriptor != reinterpret_cast<iconv_t>(-1); }
};

std::optional<std::string> iconvConvert(IconvConverter& converter, std::string_view text) {
    iconv(converter.descriptor, nullptr, nullptr, nullptr, nullptr);
    std::string out(text.size() * 3 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* outPosition = out.data();
    std::size_t outLeft = out.size();
    if (iconv(converter.descriptor, &in, &inLeft, &outPosition, &outLeft) ==
            static_cast<std::size_t>(-1) ||
        iconv(converter.descriptor, nullptr, nullptr, &outPosition, &outLeft) ==
            static_cast<std::size_t>(-1)) {
        return std::nullopt;
    }
    out.resize(out.size() - outLeft);
    return out;
}

class CodePage932AgainstIconv : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!toUtf8.ready() || !fromUtf8.ready()) {
            GTEST_SKIP() << "this host's iconv has no CP932 to compare with";
        }
    }

    // The text's conversions by the table and by iconv agree both ways.
    void expectForwardAsIconv(std::string_view codePage932) {
        const auto table = codePage932ToUtf8(codePage932);
        const auto glibc = iconvConvert(toUtf8, codePage932);
        if (table != glibc) {
            ADD_FAILURE() << "code page 932 " << hexOf(codePage932) << ": the table gives "
                          << shown(table) << ", iconv " << shown(glibc);
        }
    }
    void expectBackAsIconv(std::string_view utf8) {
        const auto table = utf8ToCodePage932(utf8);
        const auto glibc = iconvConvert(fromUtf8, utf8);
        if (table != glibc) {
            ADD_FAILURE() << "UTF-8 " << hexOf(utf8) << ": the table gives " << shown(table)
                          << ", iconv " << shown(glibc);
        }
    }

    IconvConverter toUtf8{"UTF-8", "CP932"};
    IconvConverter fromUtf8{"CP932", "UTF-8"};
};

// Every single byte and every pair of bytes: all codes, every lead byte before every byte, and
// every byte before a lead byte that then ends the text.
TEST_F(CodePage932AgainstIconv, EveryTextOfOneOrTwoBytes) {
    for (unsigned first = 0; first < 0x100; ++first) {
        expectForwardAsIconv(codeBytes(first));
        for (unsigned second = 0; second < 0x100; ++second) {
            expectForwardAsIconv(std::string{static_cast<char>(first), static_cast<char>(second)});
        }
    }
}

TEST_F(CodePage932AgainstIconv, EveryScalarValueBack) {
    for (char32_t value = 0; value <= 0x10FFFF; ++value) {
        if (!isSurrogate(value)) {
            expectBackAsIconv(utf8Of(value));
        }
    }
}

TEST_F(CodePage932AgainstIconv, EveryCodeInOneTextAndBack) {
    const std::string codes = joined(everyCode());
    expectForwardAsIconv(codes);
    const auto utf8 = iconvConvert(toUtf8, codes);
    ASSERT_TRUE(utf8);
    expectBackAsIconv(*utf8);
}

// Malformed UTF-8: every text of one or two bytes, and longer forms built of the bytes at the
// edges of what UTF-8 allows after each lead byte.
TEST_F(CodePage932AgainstIconv, MalformedUtf8) {
    for (unsigned first = 0; first < 0x100; ++first) {
        expectBackAsIconv(codeBytes(first));
        for (unsigned second = 0; second < 0x100; ++second) {
            expectBackAsIconv(std::string{static_cast<char>(first), static_cast<char>(second)});
        }
    }
    const std::uint8_t edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                  0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
    for (unsigned lead = 0xC0; lead < 0x100; ++lead) {
        for (std::uint8_t second : edges) {
            for (std::uint8_t third : edges) {
                std::string text{static_cast<char>(lead), static_cast<char>(second),
                                 static_cast<char>(third)};
                expectBackAsIconv(text);
                for (std::uint8_t fourth : edges) {
                    expectBackAsIconv(text + static_cast<char>(fourth));
                }
            }
        }
    }
}

// Texts of a few pieces each (ASCII, codes, stray and lead bytes; scalar values and broken
// forms), so that a conversion that depends on what came before shows.
TEST_F(CodePage932AgainstIconv, RandomTextsOfMixedPieces) {
    std::mt19937 random(932);
    auto below = [&](unsigned bound) { return static_cast<unsigned>(random() % bound); };
    const std::vector<std::string> codes = everyCode();
    for (int round = 0; round < 20000; ++round) {
        std::string codePage932;
        std::string utf8;
        for (unsigned piece = below(6) + 1; piece > 0; --piece) {
            switch (below(4)) {
                case 0:
                    codePage932 += static_cast<char>(below(0x80));
                    utf8 += static_cast<char>(below(0x80));
                    break;
                case 1:
                    codePage932 += codes[below(static_cast<unsigned>(codes.size()))];
                    utf8 += utf8Of(below(0x30000));  // surrogates among them
                    break;
                case 2:
                    codePage932 += static_cast<char>(0x80 + below(0x80));
                    utf8 += utf8Of(0xE0000 + below(0x100));  // tag characters and beyond
                    break;
                default:
                    codePage932 += static_cast<char>(below(0x100));
                    utf8 += static_cast<char>(0x80 + below(0x80));
                    break;
            }
        }
        expectForwardAsIconv(codePage932);
        expectBackAsIconv(utf8);
    }
}

#endif

}  // namespace
}  // namespace regen
