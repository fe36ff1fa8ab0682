// Interrupts, over POSIX signals.
#include "platform/interrupts.h"

#include <pthread.h>

#include <csignal>
#include <initializer_list>

namespace regen {

namespace {

// The one piece of state a signal handler may touch: it can only be a global.
volatile std::sig_atomic_t interruptArrived = 0;

void noteInterrupt(int) {
    interruptArrived = 1;
}

}  // namespace

void watchInterrupts() {
    struct sigaction action {};
    action.sa_handler = &noteInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a waiting read returns with EINTR
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

bool interruptRequested() {
    return interruptArrived != 0;
}

void forgetInterrupts() {
    interruptArrived = 0;
}

void blockInterruptsInThisThread() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&signals, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace regen
