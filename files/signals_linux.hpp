// Holding off signals on Linux while a run's bookkeeping of the files it
// makes changes, so that a handler that removes them never sees a file that
// is not recorded yet, or a name that was already renamed.
#pragma once

#include <csignal>

// Blocks every signal for as long as it lives, and then restores the mask
// that was in force.
class signals_blocked {
  public:
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &previous);
    }
    ~signals_blocked()
    {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

  private:
    sigset_t previous;
};
