// Interrupts on Windows: Ctrl-C, Ctrl-Break and the closing of the console window, noted by
// the console's control handler.
#include <windows.h>

#include "platform/interrupts.h"

namespace regen {

namespace {

// The handler runs on a thread of its own while the run goes on: the one piece of state it
// shares with the run can only be a global.
volatile LONG interruptArrived = 0;

BOOL WINAPI noteInterrupt(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ::InterlockedExchange(&interruptArrived, 1);
            return TRUE;  // handled: the run ends at its next safe point
        default:
            return FALSE;
    }
}

}  // namespace

void watchInterrupts() {
    ::SetConsoleCtrlHandler(&noteInterrupt, TRUE);
}

bool interruptRequested() {
    return ::InterlockedCompareExchange(&interruptArrived, 0, 0) != 0;
}

void forgetInterrupts() {
    ::InterlockedExchange(&interruptArrived, 0);
}

}  // namespace regen
