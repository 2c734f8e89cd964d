// Opening the template and a streamed output on Linux, at the place the
// walk found, and telling what the user may do there without trying.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/internal_linux.hpp"

namespace {

// Why opening the entry the walk found failed: that another file stands
// under its name now (a link, a directory, a FIFO, a socket renamed in
// meanwhile, which the open would blame), or else the system's reason.
file_failure open_failure(const resolved_place &place, int error)
{
    struct stat status;
    if (fstatat(place.directory, place.name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !is_identity(status, place.identity))
        return own_failure(NAME_CHANGED);
    return system_failure(error);
}

// Opens the FIFO the walk found, through the walk's own descriptor of it,
// so that no FIFO put in its place meanwhile can hold the run. Without
// /proc, which that goes through, it opens by name, and the caller's
// check of what is open tells another file apart, though only once it has
// opened.
file_failure open_found_fifo(const resolved_place &place, int flags, int &descriptor)
{
    char found_path[64];
    std::snprintf(found_path, sizeof found_path, "/proc/self/fd/%d", place.found);
    do
        descriptor = openat(AT_FDCWD, found_path, flags);
    while (descriptor == -1 && errno == EINTR);
    if (descriptor == -1 && errno == ENOENT) {
        do
            descriptor = openat(place.directory, place.name, flags | O_NOFOLLOW);
        while (descriptor == -1 && errno == EINTR);
    }
    return descriptor == -1 ? open_failure(place, errno) : NO_FAILURE;
}

// Opens what the walk found at `place`. A descriptor handed to the run,
// reached through a kernel link, opens as it always has. A FIFO may keep
// the open waiting for its other end, so it is opened only when it is the
// user's own: a FIFO of someone else's that was put where the user's name
// leads (exchanged in for a file, in a directory they may write) would hold
// the run for as long as they like. Anything else opens by name, without
// following a link the walk did not follow and without waiting: whatever
// took the name meanwhile (another user's FIFO included) opens at once or
// fails, and is told apart by its identity.
file_failure open_decided(const resolved_place &place, int access, int &descriptor)
{
    int flags = access | O_NOCTTY | O_CLOEXEC;
    descriptor = -1;
    if (place.through_kernel_link) {
        do
            descriptor = openat(place.directory, place.name, flags);
        while (descriptor == -1 && errno == EINTR);
        return descriptor == -1 ? system_failure(errno) : NO_FAILURE;
    }
    if (place.identity.kind == file_kind::Fifo) {
        struct stat status;
        if (place.found == -1 || fstat(place.found, &status) != 0)
            return system_failure(EBADF);
        if (status.st_uid != geteuid())
            return own_failure(FIFO_OF_ANOTHER_USER);
        return open_found_fifo(place, flags, descriptor);
    }
    do
        descriptor = openat(place.directory, place.name, flags | O_NOFOLLOW | O_NONBLOCK);
    while (descriptor == -1 && errno == EINTR);
    return descriptor == -1 ? open_failure(place, errno) : NO_FAILURE;
}

// The reads and writes of a run wait as they would on any descriptor.
bool restore_blocking(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFL);
    return flags != -1 && fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Gives up `descriptor` for `failure`.
file_failure give_up(int &descriptor, file_failure failure)
{
    close(descriptor);
    descriptor = -1;
    return failure;
}

} // namespace

file_failure open_existing_at(const resolved_place &place, const file_identity *expected, int access, int &descriptor)
{
    file_failure opened = open_decided(place, access, descriptor);
    if (failed(opened))
        return opened;
    struct stat status;
    struct stat directory_status;
    if (fstat(descriptor, &status) != 0 || fstat(place.directory, &directory_status) != 0)
        return give_up(descriptor, system_failure(errno));
    if (expected != nullptr ? !is_identity(status, *expected) : !S_ISREG(status.st_mode))
        return give_up(descriptor, own_failure(NAME_CHANGED));
    // As the system's protection of such files refuses them.
    if (is_shared_sticky(directory_status) && status.st_uid != geteuid() && status.st_uid != directory_status.st_uid)
        return give_up(descriptor, system_failure(EACCES));
    if (!restore_blocking(descriptor))
        return give_up(descriptor, system_failure(errno));
    return NO_FAILURE;
}

bool may_add_files_beside(const resolved_place &place)
{
    return faccessat(place.directory, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

file_failure may_write_found(const resolved_place &place)
{
    return faccessat(place.directory, place.name, W_OK, AT_EACCESS) == 0 ? NO_FAILURE : system_failure(errno);
}

file_failure open_template_at(const resolved_place &place, int &descriptor)
{
    // The name led nowhere: whatever is there now (the output of the same
    // name, just made) is not the template the run was given.
    if (place.identity.kind == file_kind::Missing)
        return system_failure(ENOENT);
    file_failure opened = open_decided(place, O_RDONLY, descriptor);
    if (failed(opened))
        return opened;
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return give_up(descriptor, system_failure(errno));
    if (!is_identity(status, place.identity))
        return give_up(descriptor, own_failure(NAME_CHANGED));
    if (S_ISDIR(status.st_mode))
        return give_up(descriptor, system_failure(EISDIR));
    if (!restore_blocking(descriptor))
        return give_up(descriptor, system_failure(errno));
    return NO_FAILURE;
}

file_failure open_output_at(const resolved_place &place, int &descriptor)
{
    if (place.identity.kind != file_kind::Missing)
        return open_existing_at(place, &place.identity, O_WRONLY, descriptor);
    // Nothing may take the name between the walk and the open: a file
    // someone else makes there meanwhile is opened only as an existing
    // file would be, with every check that applies to one.
    do
        descriptor =
            openat(place.directory, place.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    while (descriptor == -1 && errno == EINTR);
    if (descriptor != -1)
        return NO_FAILURE;
    if (errno != EEXIST)
        return system_failure(errno);
    return open_existing_at(place, nullptr, O_WRONLY, descriptor);
}
