// The message catalogue and the placeholder formatter.
#include "services/messages.h"

#include <cstdio>
#include <optional>

namespace regen {

// Each message in Japanese, as the DOS program shows it, and in English, translated from
// what it means with the same placeholders and line structure, in plain ASCII.
const std::array<MessageSource, kMessageCount> kMessageSource = {{
    {"(ディスケット/モジュール再生プログラム　バージョン %s)\n",
     "(Diskette/module regeneration program  version %s)\n"},
    {"Processed on %s at %s\n", "Processed on %s at %s\n"},
    {"ディスケットを作成中です．．．\n", "Creating the diskette...\n"},
    {"ファイルを作成中です．．．\n", "Creating the files...\n"},
    {"ディスケットの作成が終了しました          \n", "The diskette has been created          \n"},
    {"ファイルの作成が終了しました\n", "The files have been created\n"},
    {"ファイル %s[%ld] が作成されました\n", "File %s[%ld] has been created\n"},
    {"作成が %.0f％ 完了しました\r", "Creation %.0f% complete\r"},
    {"このプログラムの実行には "
     "%sが必要です\nファイルのはいったディスケットを手元に用意してください\n",
     "This program needs %s to run\nHave the diskette that holds the file(s) at hand\n"},
    {"データを読み込んでいます。お待ちください。\r", "Reading data, please wait.\r"},
    {"処理を続けますか？（Ｙ／Ｎ）", "Continue? (Y/N)"},
    {"ディスケット上のファイルはすべて削除されます。\n処理を続けてよいですか？（Ｙ／Ｎ）",
     "All files on the diskette will be erased.\nMay processing continue? (Y/N)"},
    {"%sを\nドライブ%sに入れて改行キーを押してください\n",
     "Insert %s\ninto drive %s and press the Enter key\n"},
    {"フォーマット済みの新しいディスケット", "a new formatted diskette"},
    {"作成用ディスケット", "the diskette being created"},
    {"プログラム(%s)の入っているディスケット", "the diskette that holds the program (%s)"},
    {"ファイル(%s)の入っているディスケット", "the diskette that holds the file (%s)"},
    {"ＣＲＣエラーがおきました\n", "A CRC error occurred\n"},
    {"ファイル %s がみつかりません\n", "File %s cannot be found\n"},
    {"ファイルの入出力エラーがおきました\n", "A file input/output error occurred\n"},
    {"ファイル %s をオープンできません\n", "File %s cannot be opened\n"},
    {"ファイル %s が正しくありません\n", "File %s is not correct\n"},
    {"ディスケット入出力時にエラーが起きました\n",
     "An error occurred during diskette input/output\n"},
    {"このプログラムは同じディレクトリーに%sが必要です\n",
     "This program needs%s in the same directory\n"},
    {"パラメーター %s が無効です\n", "Parameter %s is invalid\n"},
    {"*** Process terminated on %s at %s\n", "*** Process terminated on %s at %s\n"},
    {"メモリーが足りないため処理を中断しました\n", "Processing stopped: not enough memory\n"},
    {"ディスケットが正しくないため処理を中断しました。\n",
     "Processing stopped: the diskette is not the right one.\n"},
    {"データ・ファイル内にフォーマット・エラーがあるため処理を中断しました\n",
     "Processing stopped: there is a format error in the data file\n"},
    {"ディスケットのタイプが正しくないため処理を中断しました\n",
     "Processing stopped: the diskette is not of the right type\n"},
    {"ディレクトリー %s を作成できなかったため処理を中断しました\n",
     "Processing stopped: directory %s could not be created\n"},
    {"input files are ", "input files are "},
    {"ファイル %s は作成先の外を指しているため処理を中断しました\n",
     "Processing stopped: file %s points outside the target\n"},
    {"ファイル %s[%ld] は既にあるため、そのままにしました\n",
     "File %s[%ld] exists and has been kept as it was\n"},
    {"targetには、a: または b: を指定してください。\n", "For target, give a: or b:.\n"},
    {"モジュールの再生の場合は、a:, b: またはディレクトリーを指定してください。\n",
     "When files are regenerated, give a:, b: or a directory.\n"},
    {"Ａ", "A"},
    {"Ｂ", "B"},
}};

namespace {

// All or nothing: one text that cannot be converted makes the whole language unavailable, so a
// catalogue never has gaps. A message's id is its position in kMessageSource, so a text inserted
// in the middle shifts every later id.
std::optional<MessageTexts> convertedTexts(TextCodec& codec, Language language) {
    MessageTexts texts;
    for (int id = 0; id < kMessageCount; ++id) {
        const MessageSource& source = kMessageSource[id];
        auto converted =
            utf8ToShiftJis(codec, language == Language::English ? source.english : source.japanese);
        if (!converted) {
            return std::nullopt;
        }
        texts[id] = std::move(*converted);
    }
    return texts;
}

}  // namespace

// The first call converts both languages, whichever is asked for, with the codec of that call. The
// codecs of later calls are not used. A failed conversion is kept too, so that language gives
// false for the rest of the process, while the other one can still work. On false the catalogue is
// left untouched.
bool initMessageCatalogue(MessageCatalogue& catalogue, TextCodec& codec, Language language) {
    // Converted on first use and kept: converting every text again for every run took a fifth
    // of the time of a run that ends early (in-process runs, such as the fuzz targets', add up).
    static const std::optional<MessageTexts> japanese = convertedTexts(codec, Language::Japanese);
    static const std::optional<MessageTexts> english = convertedTexts(codec, Language::English);
    const std::optional<MessageTexts>& texts = language == Language::English ? english : japanese;
    if (!texts) {
        return false;
    }
    // The catalogue only points at the static texts and does not own them. They last until the
    // process ends, and catalogues of one language share them.
    catalogue.texts = &*texts;
    return true;
}

namespace {

// Accepts either kind of number, so a caller's type need not match the placeholder. A real loses
// its fraction (2.9 gives 2), and a text counts as 0.
void appendNumber(std::string& out, const FormatValue& value, bool unsignedValue) {
    long long number = 0;
    if (const auto* integer = std::get_if<long long>(&value)) {
        number = *integer;
    } else if (const auto* real = std::get_if<double>(&value)) {
        number = static_cast<long long>(*real);
    }
    char digits[32];
    // The unsigned form reinterprets a negative number: with a 64-bit long long, -1 prints as
    // 18446744073709551615. Its 20 digits and the closing null fit the 32 bytes.
    if (unsignedValue) {
        std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(number));
    } else {
        std::snprintf(digits, sizeof digits, "%lld", number);
    }
    out += digits;
}

// The counterpart of appendNumber: an integer is widened to a real, and a text again counts as 0.
// The value is rounded to the precision, not cut, so 99.6 with precision 0 gives "100".
void appendReal(std::string& out, const FormatValue& value, int precision) {
    double real = 0;
    if (const auto* number = std::get_if<double>(&value)) {
        real = *number;
    } else if (const auto* integer = std::get_if<long long>(&value)) {
        real = static_cast<double>(*integer);
    }
    char digits[64];
    // snprintf writes no more than the buffer holds, so a very large number is cut to 63
    // characters.
    std::snprintf(digits, sizeof digits, "%.*f", precision, real);
    out += digits;
}

}  // namespace

// Values are used up from left to right, one for each placeholder, and surplus ones are ignored.
// An inserted text is not scanned again, so a % in a file name stays as it is. Scanning by bytes
// suits Shift-JIS, since the second byte of a character is 0x40 or above and so never a %.
std::string formatText(std::string_view format, std::initializer_list<FormatValue> values) {
    std::string out;
    out.reserve(format.size() + 64);
    const FormatValue* next = values.begin();
    // Stands in when the values run out: %s and %c then add nothing, and the number placeholders
    // print 0. It is static because take hands out a reference to it.
    static const FormatValue kMissing = std::string_view{};
    auto take = [&]() -> const FormatValue& { return next != values.end() ? *next++ : kMissing; };
    // At a placeholder, `at` stands on the %. Each branch adds the length of what follows it, and
    // the loop's own step passes the % itself: "%ld" adds 2 and then 1.
    for (std::size_t at = 0; at < format.size(); ++at) {
        char c = format[at];
        // A % as the last character has nothing after it to interpret and is copied like ordinary
        // text.
        if (c != '%' || at + 1 == format.size()) {
            out += c;
            continue;
        }
        std::string_view rest = format.substr(at + 1);
        if (rest.starts_with("%")) {
            out += '%';
            at += 1;
        } else if (rest.starts_with("s")) {
            const FormatValue& value = take();
            // A number given for %s adds nothing, but it has been taken, so the placeholders after
            // it still get their own values.
            if (const auto* text = std::get_if<std::string_view>(&value)) {
                out += *text;
            }
            at += 1;
        } else if (rest.starts_with("c")) {
            const FormatValue& value = take();
            if (const auto* integer = std::get_if<long long>(&value)) {
                out += static_cast<char>(*integer);
            }
            at += 1;
        } else if (rest.starts_with("ld") || rest.starts_with("lu")) {
            appendNumber(out, take(), rest[1] == 'u');
            at += 2;
        } else if (rest.starts_with("d") || rest.starts_with("u")) {
            appendNumber(out, take(), rest[0] == 'u');
            at += 1;
        } else if (rest.starts_with(".0f")) {
            appendReal(out, take(), 0);
            at += 3;
        } else if (rest.starts_with("f")) {
            appendReal(out, take(), 6);
            at += 1;
        } else {
            // The English progress text relies on this: in "%.0f% complete" the second % is
            // followed by a space, so it is copied, and 41.7 gives "42% complete". No value is
            // taken, and the characters after the % are then read as ordinary text.
            out += c;  // not a placeholder this program uses: kept as it stands
        }
    }
    return out;
}

}  // namespace regen
