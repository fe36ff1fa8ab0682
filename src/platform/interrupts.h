// Ctrl-C, a hang-up or a request to terminate, noted so that the run can end cleanly at its
// next safe point (its temporary file removed, its log closed) instead of being cut off.
#pragma once

namespace regen {

// Notes SIGINT, SIGTERM and SIGHUP from now on. A read that waits on input returns when one
// arrives, so that a question does not hold the run.
void watchInterrupts();

// True once one of them has arrived.
bool interruptRequested();

// Forgets an interrupt that has been answered (a run in-process after another).
void forgetInterrupts();

// Keeps the three signals away from the calling thread (a worker), so that they reach the
// program's own thread and wake a read it waits in.
void blockInterruptsInThisThread();

}  // namespace regen
