// The protocol of every write to a named target on Linux: flock locks,
// waited for a while only, and the name checked after the lock and before
// success.
#include <cerrno>
#include <ctime>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/internal_linux.hpp"
#include "files/lock.hpp"

race_hook race_seam = nullptr;

namespace {

// How often the name is followed to a file that another run left there
// before the run gives up: each time, the run that held the lock replaced
// the file it had locked.
constexpr int RELOCK_ATTEMPTS = 16;
// The pause between two tries of a lock someone else holds grows to this.
constexpr long LOCK_PAUSE_MAX_NANOSECONDS = 50L * 1000 * 1000;

long long now_in_nanoseconds()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// flock's lock, tried until `deadline` (CLOCK_MONOTONIC nanoseconds).
file_failure lock_until(int descriptor, long long deadline)
{
    long pause = 1000L * 1000;
    for (;;) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            return NO_FAILURE;
        int error = errno;
        if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS)
            return NO_FAILURE;
        if (error != EWOULDBLOCK && error != EINTR)
            return system_failure(error);
        if (error == EINTR)
            continue;
        if (now_in_nanoseconds() >= deadline)
            return own_failure(LOCK_HELD);
        struct timespec wait {
            0, pause
        };
        nanosleep(&wait, nullptr);
        pause = pause * 2 > LOCK_PAUSE_MAX_NANOSECONDS ? LOCK_PAUSE_MAX_NANOSECONDS : pause * 2;
    }
}

long long deadline_after(int seconds)
{
    return now_in_nanoseconds() + static_cast<long long>(seconds) * 1000000000LL;
}

// What `place` leads to now, looked at without opening it.
bool status_under_name(const resolved_place &place, struct stat &status)
{
    return fstatat(place.directory, place.name, &status, place.through_kernel_link ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

bool identity_before(const struct stat &first, const struct stat &second)
{
    return first.st_dev != second.st_dev ? first.st_dev < second.st_dev : first.st_ino < second.st_ino;
}

} // namespace

file_failure lock_file(int descriptor, int seconds)
{
    return lock_until(descriptor, deadline_after(seconds));
}

file_failure lock_target(resolved_place &place, int access, int &descriptor)
{
    long long deadline = deadline_after(LOCK_WAIT_SECONDS);
    for (int attempt = 0; attempt < RELOCK_ATTEMPTS; ++attempt) {
        file_failure locked = lock_until(descriptor, deadline);
        if (failed(locked))
            return locked;
        at_race_point(race_point::AfterLock);
        struct stat open_status;
        struct stat named_status;
        if (fstat(descriptor, &open_status) != 0)
            return system_failure(errno);
        if (!status_under_name(place, named_status) || !S_ISREG(named_status.st_mode))
            return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
        if (same_status(open_status, named_status)) {
            place.identity = identity_of(open_status);
            return NO_FAILURE;
        }
        // What the previous holder left under the name is what this run
        // reads or writes, once it holds that file's lock in its turn.
        close(descriptor);
        descriptor = -1;
        file_failure reopened = open_existing_at(place, nullptr, access, descriptor);
        if (failed(reopened))
            return reopened;
    }
    return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
}

file_failure check_target(const resolved_place &place, int descriptor)
{
    struct stat open_status;
    struct stat named_status;
    if (fstat(descriptor, &open_status) != 0)
        return system_failure(errno);
    if (!status_under_name(place, named_status) || !same_status(open_status, named_status))
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    return NO_FAILURE;
}

file_failure empty_target(int descriptor)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return system_failure(errno);
    if (!S_ISREG(status.st_mode) || status.st_size == 0)
        return NO_FAILURE;
    return ftruncate(descriptor, 0) == 0 ? NO_FAILURE : system_failure(errno);
}

file_failure lock_in_order(int *descriptors, std::size_t count, int seconds)
{
    // A handful of targets: an insertion sort says it plainly.
    for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t j = i; j > 0; --j) {
            struct stat earlier;
            struct stat later;
            if (fstat(descriptors[j - 1], &earlier) != 0 || fstat(descriptors[j], &later) != 0)
                return system_failure(errno);
            if (!identity_before(later, earlier))
                break;
            int swapped = descriptors[j];
            descriptors[j] = descriptors[j - 1];
            descriptors[j - 1] = swapped;
        }
    }
    long long deadline = deadline_after(seconds);
    for (std::size_t i = 0; i < count; ++i) {
        file_failure locked = lock_until(descriptors[i], deadline);
        if (failed(locked))
            return locked;
    }
    return NO_FAILURE;
}

file_failure open_target_for_lock(const resolved_place &place, int &descriptor)
{
    file_failure opened = open_existing_at(place, &place.identity, O_RDONLY, descriptor);
    if (opened.system_error == EACCES) {
        descriptor = -1;
        return NO_FAILURE;
    }
    return opened;
}

file_failure open_and_lock_target(resolved_place &place, int access, int &descriptor)
{
    file_failure opened = open_existing_at(place, &place.identity, access, descriptor);
    if (opened.own_reason == NAME_CHANGED)
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    if (failed(opened))
        return opened;
    return lock_target(place, access, descriptor);
}
