// Interrupts on Windows: Ctrl-C, Ctrl-Break and the closing of the console window, noted by
// the console's control handler. A read that waits on input is cancelled, so that it returns
// (as a POSIX read returns on a signal) and the run can end.
#include <windows.h>

#include "platform/interrupts.h"

namespace regen {

namespace {

// The handler runs on a thread of its own while the run goes on: what it shares with the run
// can only be globals.
volatile LONG interruptArrived = 0;
HANDLE watchedThread = nullptr;  // the thread whose waiting read is cancelled

BOOL WINAPI noteInterrupt(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ::InterlockedExchange(&interruptArrived, 1);
            ::CancelIoEx(::GetStdHandle(STD_INPUT_HANDLE), nullptr);
            if (watchedThread != nullptr) {
                ::CancelSynchronousIo(watchedThread);
            }
            return TRUE;  // handled: the run ends at its next safe point
        default:
            return FALSE;
    }
}

}  // namespace

void watchInterrupts() {
    if (watchedThread == nullptr) {
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                          &watchedThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    ::SetConsoleCtrlHandler(&noteInterrupt, TRUE);
}

bool interruptRequested() {
    return ::InterlockedCompareExchange(&interruptArrived, 0, 0) != 0;
}

void forgetInterrupts() {
    ::InterlockedExchange(&interruptArrived, 0);
}

}  // namespace regen
