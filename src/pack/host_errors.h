// The host's errors in the words regen-pack's messages give as the reason of a "cannot".
#pragma once

#include <string>
#include <system_error>

namespace regen {

// The reason an errno gives, in lower case: "no such file or directory", "permission denied".
std::string hostErrorWords(int error);

// The reason openRegularFile gives (EINVAL there: the path names a FIFO, socket or device).
std::string regularFileErrorWords(int error);

// The same for an error std::filesystem reports (on Windows a system error of its own, taken
// by its meaning where it has an errno).
std::string hostErrorWords(const std::error_code& error);

}  // namespace regen
