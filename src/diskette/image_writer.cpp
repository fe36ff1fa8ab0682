// Diskette image writer (being built: diskette drives are not yet attached).
#include "diskette/image_writer.h"

#include "app/run.h"

namespace regen {

void writeDisketteImage(Run& run) {
    abortRun(run, MSG_DISKETTE_IO_ERROR);
}

}  // namespace regen
