// DOS file dates, times and attributes, as a directory entry and a file record store them.
//
//   date u16:  15       9 8    5 4     0        time u16:  15    11 10     5 4        0
//             +----------+------+-------+                  +-------+--------+----------+
//             | year-1980| month|  day  |                  | hours | minutes| seconds/2|
//             +----------+------+-------+                  +-------+--------+----------+
//
//   attributes u8: 0x01 read-only, 0x02 hidden, 0x04 system, 0x08 volume label,
//                  0x10 directory, 0x20 archive
//
// Hosts without DOS attributes keep the byte as the text "0x%x" in an extended attribute, the
// form that DOS emulators and file servers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace regen {

constexpr std::uint8_t kAttributeReadOnly = 0x01;
constexpr std::uint8_t kAttributeHidden = 0x02;
constexpr std::uint8_t kAttributeSystem = 0x04;
constexpr std::uint8_t kAttributeVolumeLabel = 0x08;
constexpr std::uint8_t kAttributeDirectory = 0x10;
constexpr std::uint8_t kAttributeArchive = 0x20;
// The attributes a file carries from a package: read-only, hidden, system and archive.
constexpr std::uint8_t kFileAttributes = 0x27;
// Find-first mask for normal, read-only, hidden and system files.
constexpr std::uint8_t kFindFilesMask = 0x07;

constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;

// A date and time as their fields, local time; seconds in full (DOS keeps two-second steps).
struct DosDateTime {
    int year = 0;  // four digits
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

constexpr std::uint16_t packDosDate(int year, int month, int day) {
    return static_cast<std::uint16_t>(((year - kDosFirstYear) << 9) | (month << 5) | day);
}

constexpr std::uint16_t packDosTime(int hour, int minute, int second) {
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

constexpr DosDateTime unpackDosDateTime(std::uint16_t date, std::uint16_t time) {
    return DosDateTime{kDosFirstYear + (date >> 9), (date >> 5) & 0x0F, date & 0x1F, time >> 11,
                       (time >> 5) & 0x3F,          (time & 0x1F) * 2};
}

// "1996-03-09" and "14:07:30", as listings show them.
std::string dosDateText(std::uint16_t date);
std::string dosTimeText(std::uint16_t time);

// Archive, read-only, hidden and system, each a letter or a dash: "AR--".
std::string dosAttributeLetters(std::uint8_t attributes);

// The extended attribute that keeps the attribute byte where the host has none, and its text.
inline constexpr const char* kDosAttributeXattr = "user.DOSATTRIB";
std::string dosAttributeText(std::uint8_t attributes);
// The byte of a kept text ("0x21"); nothing when the text is not of that form.
std::optional<std::uint8_t> parseDosAttributeText(std::string_view text);

}  // namespace regen
