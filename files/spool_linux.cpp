// Spools for Linux: unnamed files in a temporary directory (O_TMPFILE),
// memory files where there is none, and copies out of them that the kernel
// does wherever it can.
#ifndef _WIN32

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/signals_linux.hpp"
#include "files/spool.hpp"

namespace {

constexpr char SYSTEM_TEMPORARY_DIRECTORY[] = "/tmp";
constexpr char SPOOL_PREFIX[] = ".envfill-spool-";
constexpr int SPOOL_SUFFIX_LENGTH = 12;
constexpr int SPOOL_NAME_ATTEMPTS = 100;
constexpr char SPOOL_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The most that one kernel copy is asked to move; Linux moves at most
// about 2 GiB per call anyway.
constexpr std::size_t KERNEL_COPY_MAX = std::size_t{1} << 30;

// Closes `descriptor` without losing the errno of the failure that made
// the caller give it up.
void close_keeping_errno(int descriptor)
{
    int saved = errno;
    close(descriptor);
    errno = saved;
}

// Random bits for a file name. The kernel's random source is asked first;
// where it cannot answer, the time and the process number still make a
// name that O_EXCL keeps from being taken over, only one that could be
// guessed and taken first.
std::uint64_t name_seed()
{
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
        return seed;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::uint64_t>(getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
           static_cast<std::uint64_t>(now.tv_sec);
}

void fill_suffix(char *suffix, std::uint64_t value)
{
    for (int i = 0; i < SPOOL_SUFFIX_LENGTH; ++i) {
        suffix[i] = SPOOL_ALPHABET[value % (sizeof SPOOL_ALPHABET - 1)];
        value /= sizeof SPOOL_ALPHABET - 1;
    }
    suffix[SPOOL_SUFFIX_LENGTH] = '\0';
}

// A file system that cannot make unnamed files says so with one of these
// (EISDIR from kernels older than O_TMPFILE, which see a directory opened
// for writing).
bool refuses_unnamed_files(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A file created under a fresh name in `holder` and removed at once. The
// name is created with O_EXCL and without following links, so a name
// planted in a shared directory is never opened; signals are held off
// until the name is gone, so that a signal cannot leave it behind.
int open_named_spool(int holder)
{
    char name[sizeof SPOOL_PREFIX + SPOOL_SUFFIX_LENGTH];
    std::memcpy(name, SPOOL_PREFIX, sizeof SPOOL_PREFIX - 1);
    std::uint64_t seed = name_seed();
    for (int attempt = 0; attempt < SPOOL_NAME_ATTEMPTS; ++attempt) {
        fill_suffix(name + sizeof SPOOL_PREFIX - 1, seed + static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15ull);
        signals_blocked blocked;
        int descriptor = openat(holder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (descriptor == -1) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        // In a directory that others may write, the file could have been
        // moved or linked elsewhere before the removal (which would then
        // have taken someone else's name): a spool that still has a name
        // anywhere is refused.
        struct stat status {};
        bool removed = unlinkat(holder, name, 0) == 0 && fstat(descriptor, &status) == 0;
        if (removed && status.st_nlink == 0)
            return descriptor;
        if (removed)
            errno = EEXIST;
        close_keeping_errno(descriptor);
        return -1;
    }
    errno = EEXIST;
    return -1;
}

// A destination that someone else made non-blocking says "try again"
// instead of waiting; the copy waits as it would have.
bool wait_until_writable(int descriptor)
{
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return false;
    pollfd ready{descriptor, POLLOUT, 0};
    while (poll(&ready, 1, -1) == -1)
        if (errno != EINTR)
            return false;
    return true;
}

enum class copy_end { Done, Unsupported, Failed };

// One way for the kernel to move up to `count` bytes of the spool from
// `offset` (which it advances) to the destination's own offset.
using kernel_copy = ssize_t (*)(int spool_descriptor, off_t &offset, int destination, std::size_t count);

ssize_t copy_by_range(int spool_descriptor, off_t &offset, int destination, std::size_t count)
{
    return copy_file_range(spool_descriptor, &offset, destination, nullptr, count, 0);
}

ssize_t copy_by_sendfile(int spool_descriptor, off_t &offset, int destination, std::size_t count)
{
    return sendfile(destination, spool_descriptor, &offset, count);
}

// What a kernel copy says when it cannot serve this pair of files (another
// file system, a destination that appends, a kernel without the call),
// before or after it has moved anything: the next way goes on from there.
bool copy_unsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS || error == EBADF;
}

copy_end copy_with(kernel_copy copy, int spool_descriptor, off_t &offset, off_t length, int destination)
{
    while (offset < length) {
        std::size_t count = static_cast<std::size_t>(length - offset);
        if (count > KERNEL_COPY_MAX)
            count = KERNEL_COPY_MAX;
        ssize_t moved = copy(spool_descriptor, offset, destination, count);
        if (moved > 0)
            continue;
        // Some file systems answer "nothing moved" for what they cannot
        // copy; the byte loop then tells the end from a fault.
        if (moved == 0)
            return copy_end::Unsupported;
        if (errno == EINTR || wait_until_writable(destination))
            continue;
        return copy_unsupported(errno) ? copy_end::Unsupported : copy_end::Failed;
    }
    return copy_end::Done;
}

bool copy_through_buffer(int spool_descriptor, off_t offset, int destination, char *buffer, std::size_t buffer_size)
{
    for (;;) {
        ssize_t got = pread(spool_descriptor, buffer, buffer_size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!write_all(destination, buffer, static_cast<std::size_t>(got)))
            return false;
        offset += got;
    }
}

bool is_decided_file(const struct stat &status, const file_identity &identity)
{
    return S_ISREG(status.st_mode) && static_cast<unsigned long long>(status.st_dev) == identity.device &&
           static_cast<unsigned long long>(status.st_ino) == identity.file;
}

// Reserves the blocks that `length` bytes from the start of `target` need
// without changing what the file holds or its size, so that a full disk
// shows before the first byte is overwritten. File systems that cannot
// reserve (or that write every block anew anyway) go without.
bool reserve_space(int target, off_t length)
{
    if (length == 0 || fallocate(target, FALLOC_FL_KEEP_SIZE, 0, length) == 0)
        return true;
    return errno != ENOSPC && errno != EDQUOT && errno != EFBIG;
}

} // namespace

int open_spool_in(const char *directory)
{
    int holder = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (holder == -1)
        return -1;
    // O_EXCL keeps the unnamed file from ever being given a name.
    int descriptor = openat(holder, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor == -1 && refuses_unnamed_files(errno))
        descriptor = open_named_spool(holder);
    close_keeping_errno(holder);
    return descriptor;
}

int open_memory_spool()
{
    return memfd_create("envfill-spool", MFD_CLOEXEC);
}

bool open_spool(const char *temporary_directory, bool memory_allowed, spool &opened)
{
    int descriptor = -1;
    if (temporary_directory != nullptr && *temporary_directory != '\0')
        descriptor = open_spool_in(temporary_directory);
    if (descriptor == -1)
        descriptor = open_spool_in(SYSTEM_TEMPORARY_DIRECTORY);
    if (descriptor != -1) {
        // The file size limit counts the spool too; a write beyond it
        // fails and is told, instead of ending the run.
        std::signal(SIGXFSZ, SIG_IGN);
        opened = {descriptor, spool_place::TemporaryDirectory};
        return true;
    }
    if (!memory_allowed)
        return false;
    descriptor = open_memory_spool();
    if (descriptor == -1)
        return false;
    opened = {descriptor, spool_place::Memory};
    return true;
}

bool copy_spool(int spool_descriptor, int destination, char *buffer, std::size_t buffer_size)
{
    struct stat spool_status;
    struct stat destination_status;
    if (fstat(spool_descriptor, &spool_status) != 0 || fstat(destination, &destination_status) != 0)
        return false;
    off_t offset = 0;
    copy_end end = copy_end::Unsupported;
    // copy_file_range lets the file system share or copy blocks on its own
    // side; sendfile serves every other destination, pipes and sockets
    // among them.
    if (S_ISREG(destination_status.st_mode))
        end = copy_with(copy_by_range, spool_descriptor, offset, spool_status.st_size, destination);
    if (end == copy_end::Unsupported)
        end = copy_with(copy_by_sendfile, spool_descriptor, offset, spool_status.st_size, destination);
    if (end == copy_end::Unsupported)
        return copy_through_buffer(spool_descriptor, offset, destination, buffer, buffer_size);
    return end == copy_end::Done;
}

spool_copy copy_spool_into(int spool_descriptor, int directory, const char *name, const file_identity &decided,
                           char *buffer, std::size_t buffer_size)
{
    struct stat spool_status;
    if (fstat(spool_descriptor, &spool_status) != 0)
        return spool_copy::Failed;
    // Not blocking, so that a FIFO put in the file's place cannot keep the
    // open waiting for a reader; not following, so that a link cannot lead
    // the copy elsewhere.
    int target = openat(directory, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (target == -1)
        return errno == ELOOP || errno == ENXIO ? spool_copy::TargetChanged : spool_copy::Failed;
    struct stat target_status;
    if (fstat(target, &target_status) != 0) {
        close_keeping_errno(target);
        return spool_copy::Failed;
    }
    if (!is_decided_file(target_status, decided)) {
        close(target);
        return spool_copy::TargetChanged;
    }
    bool copied = fcntl(target, F_SETFL, fcntl(target, F_GETFL) & ~O_NONBLOCK) == 0 &&
                  reserve_space(target, spool_status.st_size);
    if (copied) {
        // A signal that ends the run part way would leave the file half
        // old and half new without a word; held off, it ends the run once
        // the file is whole.
        signals_blocked blocked;
        copied = copy_spool(spool_descriptor, target, buffer, buffer_size) &&
                 ftruncate(target, spool_status.st_size) == 0 && fsync(target) == 0;
    }
    if (!copied) {
        close_keeping_errno(target);
        return spool_copy::Failed;
    }
    return close(target) == 0 ? spool_copy::Copied : spool_copy::Failed;
}

#endif
