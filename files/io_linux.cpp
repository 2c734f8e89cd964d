// The standard descriptors and the reads and writes of a run on Linux:
// every short, interrupted or "try again" answer is waited out here.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "files/internal_linux.hpp"

// A descriptor that someone else has made non-blocking says "try again"
// instead of waiting; the run waits as it would have.
bool wait_until_ready(int descriptor, bool for_writing)
{
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return false;
    pollfd ready{descriptor, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    while (poll(&ready, 1, -1) == -1)
        if (errno != EINTR)
            return false;
    return true;
}

const char *executable_path()
{
    static char path[PATH_MAX];
    ssize_t length = readlinkat(AT_FDCWD, "/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return nullptr;
    path[length] = '\0';
    return path;
}

bool reserve_standard_descriptors()
{
    bool output_closed = false;
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (descriptor == 1)
            output_closed = true;
        // The lowest free descriptor is the one being filled. A path-only
        // descriptor refuses every read and write, needs no device file
        // (an image may have no /dev at all), and reopened through
        // /dev/stdin and its kind it is a directory, which no run reads
        // or writes.
        int placeholder = openat(AT_FDCWD, "/", O_PATH);
        if (placeholder == -1)
            placeholder = openat(AT_FDCWD, "/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (placeholder != descriptor && placeholder != -1)
            close(placeholder);
    }
    return output_closed;
}

bool write_all(int descriptor, const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written < 0 && (errno == EINTR || wait_until_ready(descriptor, true)))
            continue;
        if (written <= 0)
            return false;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

bool text_dropped_after_end(int /*descriptor*/)
{
    return false;
}

long read_some(int descriptor, char *buffer, std::size_t size)
{
    for (;;) {
        ssize_t got = read(descriptor, buffer, size);
        if (got >= 0 || (errno != EINTR && !wait_until_ready(descriptor, false)))
            return static_cast<long>(got);
    }
}

bool close_descriptor(int descriptor)
{
    return close(descriptor) == 0;
}
