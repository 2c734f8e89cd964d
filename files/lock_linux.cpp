// The advisory lock that runs writing one file take on Linux.
#include <cerrno>
#include <sys/file.h>

#include "files/internal_linux.hpp"

bool lock_exclusively(int descriptor)
{
    int locked;
    do
        locked = flock(descriptor, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    return locked == 0 || errno == ENOLCK || errno == EOPNOTSUPP;
}
