#include "files/pipe_size.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// What an unprivileged process may ask for by default (fs.pipe-max-size).
constexpr int PIPE_SIZE_WANTED = 1024 * 1024;

} // namespace

void grow_output_pipe(int descriptor)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    // A pipe someone made larger already is left so: shrinking it could
    // fail on the bytes it holds, and it would only be slower.
    int size = fcntl(descriptor, F_GETPIPE_SZ);
    if (size == -1 || size >= PIPE_SIZE_WANTED)
        return;
    (void)fcntl(descriptor, F_SETPIPE_SZ, PIPE_SIZE_WANTED);
}
