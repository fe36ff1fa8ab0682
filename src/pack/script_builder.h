// Builds a script section from lines a user writes in UTF-8:
//
//   PROLOG text shown before the question whether to go on
//   PAUSE
//   EPILOG text shown at the end
//
// Each line is stored in Shift-JIS as its keyword, a blank and its text with a line feed,
// ended by a NUL; a keyword alone is stored with its line feed. Blank lines and lines that
// begin with '#' are left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_result.h"

namespace regen {

// The stored section. Refused for a line without a Shift-JIS form or longer than the 256 bytes
// (with its NUL) a line may take. A line whose first word is not PROLOG, EPILOG or PAUSE is
// stored as it stands (regen passes over it), with a warning that names its line number.
[[nodiscard]] PackResult<std::string> buildScriptSection(std::string_view utf8Lines,
                                                         std::vector<std::string>& warnings);
[[nodiscard]] PackResult<std::string> buildScriptSection(std::string_view utf8Lines);

}  // namespace regen
