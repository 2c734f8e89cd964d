// What a signal that ends a run on Linux removes first: the new file of a
// replacement, recorded where a handler can reach it.
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "files/internal_linux.hpp"

namespace {

// What the signal handler needs to remove the new file, set while signals
// are blocked, `armed` last; zero until then, so that it takes no room in
// the binary's initialised data.
struct pending_removal {
    volatile std::sig_atomic_t armed;
    int directory;
    char name[NAME_MAX + 1];
};
pending_removal removal{};

// Every signal whose default action ends the process and that can be
// caught. SIGPIPE and SIGXFSZ are ignored instead, so that the write they
// would cut off fails and is reported.
const int fatal_signals[] = {SIGHUP,    SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                             SIGFPE,    SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
                             SIGSTKFLT,
#endif
                             SIGXCPU,   SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
                             SIGPOLL,
#endif
#ifdef SIGPWR
                             SIGPWR,
#endif
                             SIGSYS};
const int write_stopping_signals[] = {SIGPIPE, SIGXFSZ};

extern "C" void discard_replacement_and_die(int signal_number)
{
    discard_replacement();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

} // namespace

// Puts the handlers in place for the life of the replacement. A signal
// that was ignored when the run began is left ignored: whoever started the
// run asked for that.
void guard_against_signals()
{
    struct sigaction handler {};
    handler.sa_handler = discard_replacement_and_die;
    sigfillset(&handler.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    for (int signal_number : fatal_signals)
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &handler, nullptr);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &handler, nullptr);
    for (int signal_number : write_stopping_signals)
        sigaction(signal_number, &ignore, nullptr);
}

void discard_replacement()
{
    if (removal.armed != 0) {
        unlinkat(removal.directory, removal.name, 0);
        removal.armed = 0;
    }
}

void arm_removal(int directory, const char *name)
{
    removal.directory = directory;
    std::memcpy(removal.name, name, std::strlen(name) + 1);
    removal.armed = 1;
}

void disarm_removal()
{
    removal.armed = 0;
}
