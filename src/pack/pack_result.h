// How the package builder refuses what it is asked: a result carrying an English text.
#pragma once

#include <string>
#include <utility>

#include "format/result.h"

namespace regen {

// A package that cannot be built as asked; the text says why.
struct PackError {
    std::string text;
};

template <typename Value = Done>
using PackResult = Result<Value, PackError>;

inline Failed<PackError> packFailure(std::string text) {
    return failed(PackError{std::move(text)});
}

}  // namespace regen
