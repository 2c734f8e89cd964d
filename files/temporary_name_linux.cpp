// The seed of a run's temporary names on Linux.
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

#include "files/temporary_name.hpp"

std::uint64_t temporary_name_seed()
{
    std::uint64_t seed = 0;
    // GRND_NONBLOCK makes the call fail rather than wait when the kernel's source isn't ready, as
    // early in boot; a short count goes on to the clock too.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
        return seed;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::uint64_t>(getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
           static_cast<std::uint64_t>(now.tv_sec);
}
