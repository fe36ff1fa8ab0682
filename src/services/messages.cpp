// The message catalogue and the placeholder formatter.
#include "services/messages.h"

#include <cstdio>

namespace regen {

const std::array<std::string_view, kMessageCount> kMessageSource = {
    "(ディスケット/モジュール再生プログラム　バージョン %s)\n",
    "Processed on %s at %s\n",
    "ディスケットを作成中です．．．\n",
    "ファイルを作成中です．．．\n",
    "ディスケットの作成が終了しました          \n",
    "ファイルの作成が終了しました\n",
    "ファイル %s[%ld] が作成されました\n",
    "作成が %.0f％ 完了しました\r",
    "このプログラムの実行には "
    "%sが必要です\nファイルのはいったディスケットを手元に用意してください\n",
    "データを読み込んでいます。お待ちください。\r",
    "処理を続けますか？（Ｙ／Ｎ）",
    "ディスケット上のファイルはすべて削除されます。\n処理を続けてよいですか？（Ｙ／Ｎ）",
    "%sを\nドライブ%sに入れて改行キーを押してください\n",
    "フォーマット済みの新しいディスケット",
    "作成用ディスケット",
    "プログラム(%s)の入っているディスケット",
    "ファイル(%s)の入っているディスケット",
    "ＣＲＣエラーがおきました\n",
    "ファイル %s がみつかりません\n",
    "ファイルの入出力エラーがおきました\n",
    "ファイル %s をオープンできません\n",
    "ファイル %s が正しくありません\n",
    "ディスケット入出力時にエラーが起きました\n",
    "このプログラムは同じディレクトリーに%sが必要です\n",
    "パラメーター %s が無効です\n",
    "*** Process terminated on %s at %s\n",
    "メモリーが足りないため処理を中断しました\n",
    "ディスケットが正しくないため処理を中断しました。\n",
    "データ・ファイル内にフォーマット・エラーがあるため処理を中断しました\n",
    "ディスケットのタイプが正しくないため処理を中断しました\n",
    "ディレクトリー %s を作成できなかったため処理を中断しました\n",
    "input files are ",
    "ファイル %s は作成先の外を指しているため処理を中断しました\n",
    "targetには、a: または b: を指定してください。\n",
    "モジュールの再生の場合は、a:, b: またはディレクトリーを指定してください。\n",
    "Ａ",
    "Ｂ",
};

bool initMessageCatalogue(MessageCatalogue& catalogue, TextCodec& codec) {
    for (int id = 0; id < kMessageCount; ++id) {
        auto converted = utf8ToShiftJis(codec, kMessageSource[id]);
        if (!converted) {
            return false;
        }
        catalogue.texts[id] = std::move(*converted);
    }
    return true;
}

namespace {

void appendNumber(std::string& out, const FormatValue& value, bool unsignedValue) {
    long long number = 0;
    if (const auto* integer = std::get_if<long long>(&value)) {
        number = *integer;
    } else if (const auto* real = std::get_if<double>(&value)) {
        number = static_cast<long long>(*real);
    }
    char digits[32];
    if (unsignedValue) {
        std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(number));
    } else {
        std::snprintf(digits, sizeof digits, "%lld", number);
    }
    out += digits;
}

void appendReal(std::string& out, const FormatValue& value, int precision) {
    double real = 0;
    if (const auto* number = std::get_if<double>(&value)) {
        real = *number;
    } else if (const auto* integer = std::get_if<long long>(&value)) {
        real = static_cast<double>(*integer);
    }
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.*f", precision, real);
    out += digits;
}

}  // namespace

std::string formatText(std::string_view format, std::initializer_list<FormatValue> values) {
    std::string out;
    out.reserve(format.size() + 64);
    const FormatValue* next = values.begin();
    static const FormatValue kMissing = std::string_view{};
    auto take = [&]() -> const FormatValue& { return next != values.end() ? *next++ : kMissing; };
    for (std::size_t at = 0; at < format.size(); ++at) {
        char c = format[at];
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
            out += c;  // not a placeholder this program uses: kept as it stands
        }
    }
    return out;
}

}  // namespace regen
