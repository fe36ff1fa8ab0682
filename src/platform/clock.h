// The system clock, as DOS gave it: the local date and time.
#pragma once

#include "format/dos_time.h"

namespace regen {

DosDateTime dosLocalDateTime();

}  // namespace regen
