// The system clock, as DOS gave it: the local date and time.
#pragma once

#include <ctime>

#include "format/dos_time.h"

namespace regen {

DosDateTime dosLocalDateTime();

// A host time as local time, by the rules of the zone at that time.
std::tm hostLocalTime(std::time_t when);

}  // namespace regen
