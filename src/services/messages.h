// Every text the program shows, and the fixed lines of its debug log, looked up by id.
//
// The texts are kept here as UTF-8 for the reader and held at run time as the Shift-JIS bytes
// that the program writes; initMessageCatalogue converts them once, before any output.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "machine/text_codec.h"

namespace regen {

enum MessageId : int {
    MSG_BANNER,
    MSG_PROCESSED_ON,
    MSG_CREATING_DISKETTE,
    MSG_CREATING_FILES,
    MSG_DISKETTE_DONE,
    MSG_FILES_DONE,
    MSG_FILE_CREATED,
    MSG_PERCENT_DONE,
    MSG_NEED_VOLUME,
    MSG_READING_DATA,
    MSG_CONTINUE_YN,
    MSG_ERASE_WARNING_YN,
    MSG_INSERT_DISKETTE,
    MSG_NEW_FORMATTED_DISKETTE,
    MSG_TARGET_DISKETTE,
    MSG_PROGRAM_DISKETTE,
    MSG_FILE_DISKETTE,
    MSG_CRC_ERROR,
    MSG_FILE_NOT_FOUND,
    MSG_FILE_IO_ERROR,
    MSG_CANNOT_OPEN,
    MSG_FILE_INVALID,
    MSG_DISKETTE_IO_ERROR,
    MSG_NEED_IN_SAME_DIR,
    MSG_BAD_PARAMETER,
    MSG_TERMINATED_ON,
    MSG_ABORT_NO_MEMORY,
    MSG_ABORT_WRONG_DISKETTE,
    MSG_ABORT_FORMAT_ERROR,
    MSG_ABORT_DISKETTE_TYPE,
    MSG_ABORT_MKDIR,
    MSG_INPUT_FILES_ARE,
    // A file record whose path would leave the target.
    MSG_ABORT_UNSAFE_PATH,
    // An existing file left as it was (--keep-existing).
    MSG_FILE_KEPT,
    // Fixed texts of the run control that carry Japanese.
    MSG_USAGE_DISKETTE_TARGET,
    MSG_USAGE_MODULE_TARGET,
    MSG_WIDE_DRIVE_A,
    MSG_WIDE_DRIVE_B,
};

constexpr int kMessageCount = MSG_WIDE_DRIVE_B + 1;

enum class Language { Japanese, English };

// One message in both languages. Both texts must be given: a missing translation does not
// build.
struct MessageSource {
    constexpr MessageSource(std::string_view japaneseText, std::string_view englishText)
        : japanese(japaneseText), english(englishText) {}
    std::string_view japanese;
    std::string_view english;
};

// The message texts as UTF-8, in id order.
extern const std::array<MessageSource, kMessageCount> kMessageSource;

using MessageTexts = std::array<std::string, kMessageCount>;

struct MessageCatalogue {
    const MessageTexts* texts = nullptr;  // Shift-JIS, in id order; none before it is set up
};

// Gives the catalogue the texts of a language; false only when the host cannot convert to code
// page 932. The texts never change: each language is converted once for the process.
[[nodiscard]] bool initMessageCatalogue(MessageCatalogue& catalogue, TextCodec& codec,
                                        Language language = Language::Japanese);

inline const std::string& messageText(const MessageCatalogue& catalogue, MessageId id) {
    static const std::string none;
    return catalogue.texts == nullptr ? none : (*catalogue.texts)[id];
}

// Fixed ASCII texts of the run control.
inline constexpr std::string_view kVersionText = "1.00C";
inline constexpr std::string_view kErrorLineFormat = "%s: %s";
inline constexpr std::string_view kUsageSyntax = "Syntax: \n";
inline constexpr std::string_view kUsageCommandFormat = "   %s  target\n";
inline constexpr std::string_view kOptionsHead = "*** options: ";
inline constexpr std::string_view kDebugSwitch = "/debug";
inline constexpr std::string_view kLogNameFormat = "%s%s.LOG";
inline constexpr std::string_view kCopyrightNotice =
    "regen - diskette and module regeneration, Copyright (C) 2026 the regen developers\n";
// 73 blanks and a carriage return: blanks out a progress line.
inline constexpr std::string_view LINE_ERASER =
    "                                                                         \r";

// One value for a placeholder: %s takes a text, %c %u %ld %lu %d a number, %f %.0f a real.
using FormatValue = std::variant<std::string_view, long long, double>;

// Fills the placeholders of `format` in order. The result is a finished text: it is printed or
// logged as it stands and never used as a format again.
std::string formatText(std::string_view format, std::initializer_list<FormatValue> values);

}  // namespace regen
