// DOS date, time and attribute texts.
#include "format/dos_time.h"

#include <cstdio>

namespace regen {

// Turns packed DOS dates, times and attribute bytes into text, and reads the attribute text back.
// Date and time share one unpacking function, each passing zero for the half it does not use.
// Fields are printed as unpacked, without a calendar check, so a date of 0 reads "1980-00-00".
std::string dosDateText(std::uint16_t date) {
    DosDateTime when = unpackDosDateTime(date, 0);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", when.year, when.month, when.day);
    return text;
}

std::string dosTimeText(std::uint16_t time) {
    // 0x70EF unpacks to hour 14, minute 7 and 15 two-second steps: "14:07:30".
    DosDateTime when = unpackDosDateTime(0, time);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", when.hour, when.minute, when.second);
    return text;
}

std::string dosAttributeLetters(std::uint8_t attributes) {
    std::string letters;
    letters += (attributes & kAttributeArchive) != 0 ? 'A' : '-';
    letters += (attributes & kAttributeReadOnly) != 0 ? 'R' : '-';
    letters += (attributes & kAttributeHidden) != 0 ? 'H' : '-';
    letters += (attributes & kAttributeSystem) != 0 ? 'S' : '-';
    return letters;
}

std::string dosAttributeText(std::uint8_t attributes) {
    char text[8];
    // Not padded: 0 gives "0x0", and the longest text, "0xff", fits with its NUL.
    std::snprintf(text, sizeof text, "0x%x", attributes);
    return text;
}

std::optional<std::uint8_t> parseDosAttributeText(std::string_view text) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return std::nullopt;
    }
    unsigned value = 0;
    std::size_t at = 2;
    for (; at < text.size(); ++at) {
        char c = text[at];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) {
            break;  // what follows the digits (a NUL, a line end) is not part of the value
        }
        // The mask keeps the last four digits, so a long run of digits cannot overflow.
        value = (value << 4 | static_cast<unsigned>(digit)) & 0xFFFF;
    }
    // No digit followed the prefix, as in "0xg".
    if (at == 2) {
        return std::nullopt;
    }
    // Only the low byte counts: "0x120" gives 0x20.
    return static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace regen
