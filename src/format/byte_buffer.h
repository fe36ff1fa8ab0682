// Byte buffers left uninitialised, for memory that is read or decoded over before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace regen {

// What std::make_unique_for_overwrite gives, which not every C++ library has (the browser
// build's has not): the bytes are not zeroed first.
inline std::unique_ptr<std::uint8_t[]> uninitialisedBytes(std::size_t count) {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[count]);
}

}  // namespace regen
