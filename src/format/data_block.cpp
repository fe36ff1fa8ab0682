// A glance at the decoded stream's first byte.
#include "format/data_block.h"

#include "format/little_endian.h"

namespace regen {

std::optional<std::uint8_t> firstDecodedByte(std::span<const std::uint8_t> section) {
    if (section.size() < kSectionHeaderSize + kBlockLengthSize) {
        return std::nullopt;
    }
    const std::uint16_t scrambleWord = readLe16(section.data() + kSectionScrambleOffset);
    const std::size_t length = readLe16(section.data() + kSectionHeaderSize);
    if (length > kMaxBlockPayload) {
        return std::nullopt;
    }
    std::span<const std::uint8_t> stored = section.subspan(kSectionHeaderSize + kBlockLengthSize);
    if (stored.size() > length) {
        stored = stored.first(length);
    }
    // Byte `at` of the payload as it was before scrambling: each whole word had the scramble
    // word added, an odd last byte its low byte.
    auto plain = [&](std::size_t at) -> std::optional<std::uint8_t> {
        if (at >= stored.size()) {
            return std::nullopt;
        }
        const std::size_t wordStart = at & ~std::size_t{1};
        if (wordStart + 1 >= length) {
            return static_cast<std::uint8_t>(stored[at] - static_cast<std::uint8_t>(scrambleWord));
        }
        if (wordStart + 1 >= stored.size()) {
            return std::nullopt;
        }
        const auto word =
            static_cast<std::uint16_t>(readLe16(stored.data() + wordStart) - scrambleWord);
        return static_cast<std::uint8_t>(at == wordStart ? word : word >> 8);
    };
    std::size_t at = 0;
    while (at < length) {
        auto header = plain(at);
        if (!header) {
            return std::nullopt;
        }
        std::size_t count = *header & kRunShortLengthMask;
        std::size_t valueAt = at + 1;
        if ((*header & kRunTwoByteHeader) != 0) {
            auto low = plain(at + 1);
            if (!low) {
                return std::nullopt;
            }
            count = (std::size_t{*header} & kRunLongLengthMask) << 8 | *low;
            valueAt = at + 2;
        }
        const bool fill = (*header & kRunFill) != 0;
        if (count > 0) {
            return plain(valueAt);
        }
        at = fill ? valueAt + 1 : valueAt;  // an empty run: a fill still has its value byte
    }
    return std::nullopt;
}

}  // namespace regen
