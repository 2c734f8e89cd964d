// Opening the template and a streamed output on Linux, at the place the
// walk found, and telling what the user may do there without trying.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/internal_linux.hpp"

namespace {

// Opens what the walk found at `place`. A descriptor handed to the run,
// reached through a kernel link, opens as it always has. A FIFO may keep
// the open waiting for its other end, so it is opened only when it is the
// user's own, and then through the walk's own descriptor of it, so that
// no FIFO put in its place meanwhile can hold the run. Anything else opens
// by name, without following a link the walk did not follow and without
// waiting: whatever took the name meanwhile (another user's FIFO
// included) opens at once or fails, and is told apart by its identity.
int open_decided(const resolved_place &place, int access)
{
    int flags = access | O_NOCTTY | O_CLOEXEC;
    int descriptor;
    if (place.through_kernel_link) {
        do
            descriptor = openat(place.directory, place.name, flags);
        while (descriptor == -1 && errno == EINTR);
        return descriptor;
    }
    if (place.identity.kind == file_kind::Fifo) {
        struct stat status;
        if (place.found == -1 || fstat(place.found, &status) != 0 || status.st_uid != geteuid()) {
            errno = EACCES;
            return -1;
        }
        char found_path[64];
        std::snprintf(found_path, sizeof found_path, "/proc/self/fd/%d", place.found);
        do
            descriptor = open(found_path, flags);
        while (descriptor == -1 && errno == EINTR);
        return descriptor;
    }
    do
        descriptor = openat(place.directory, place.name, flags | O_NOFOLLOW | O_NONBLOCK);
    while (descriptor == -1 && errno == EINTR);
    return descriptor;
}

// The reads and writes of a run wait as they would on any descriptor.
bool restore_blocking(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFL);
    return flags != -1 && fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Opens an output that exists, without creating anything, and keeps it
// only if it is `expected` (or, for a name found empty, a regular file)
// and not someone else's file in a shared sticky directory, as decided
// from what is open.
int open_existing_output(const resolved_place &place, const file_identity *expected)
{
    int descriptor = open_decided(place, O_WRONLY);
    if (descriptor == -1)
        return -1;
    struct stat status;
    struct stat directory_status;
    bool kept = fstat(descriptor, &status) == 0 && fstat(place.directory, &directory_status) == 0 &&
                (expected != nullptr ? is_identity(status, *expected) : S_ISREG(status.st_mode)) &&
                !(is_shared_sticky(directory_status) && status.st_uid != geteuid() &&
                  status.st_uid != directory_status.st_uid) &&
                restore_blocking(descriptor);
    if (!kept) {
        close(descriptor);
        errno = EACCES;
        return -1;
    }
    return descriptor;
}

} // namespace

bool may_add_files_beside(const resolved_place &place)
{
    return faccessat(place.directory, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

bool may_write_found(const resolved_place &place)
{
    return faccessat(place.directory, place.name, W_OK, AT_EACCESS) == 0;
}

int open_template_at(const resolved_place &place)
{
    int descriptor = open_decided(place, O_RDONLY);
    if (descriptor == -1)
        return -1;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) || !is_identity(status, place.identity) ||
        !restore_blocking(descriptor)) {
        close(descriptor);
        errno = EISDIR;
        return -1;
    }
    return descriptor;
}

int open_output_at(const resolved_place &place)
{
    if (place.identity.kind != file_kind::Missing)
        return open_existing_output(place, &place.identity);
    // Nothing may take the name between the walk and the open: a file
    // someone else makes there meanwhile is opened only as an existing
    // file would be, with every check that applies to one.
    int descriptor;
    do
        descriptor =
            openat(place.directory, place.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    while (descriptor == -1 && errno == EINTR);
    if (descriptor != -1 || errno != EEXIST)
        return descriptor;
    return open_existing_output(place, nullptr);
}

bool truncate_output(int descriptor)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return false;
    // Devices and FIFOs have nothing to empty.
    if (!S_ISREG(status.st_mode))
        return true;
    // Held until the descriptor closes at the end of the run: another run
    // streaming to this file waits, so the file ends holding one whole
    // expansion, not two interleaved.
    return lock_exclusively(descriptor) && ftruncate(descriptor, 0) == 0;
}
