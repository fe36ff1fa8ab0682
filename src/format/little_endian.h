// Little-endian fields, as every multi-byte integer of the package format, of a DOS boot
// sector and of a ZIP archive is stored.
#pragma once

#include <cstdint>

namespace regen {

constexpr std::uint16_t readLe16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

constexpr std::uint32_t readLe32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

constexpr void writeLe16(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void writeLe32(std::uint8_t* bytes, std::uint32_t value) {
    writeLe16(bytes, static_cast<std::uint16_t>(value));
    writeLe16(bytes + 2, static_cast<std::uint16_t>(value >> 16));
}

constexpr void writeLe64(std::uint8_t* bytes, std::uint64_t value) {
    writeLe32(bytes, static_cast<std::uint32_t>(value));
    writeLe32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
}

// Appends a field to a byte vector (or any container of bytes with push_back).
template <typename Bytes>
void appendLe16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

template <typename Bytes>
void appendLe32(Bytes& out, std::uint32_t value) {
    appendLe16(out, static_cast<std::uint16_t>(value));
    appendLe16(out, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace regen
