// Spools for Linux: unnamed files in a temporary directory (O_TMPFILE),
// memory files where there is none, and copies out of them that the kernel
// does wherever it can.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "files/internal_linux.hpp"
#include "files/io.hpp"
#include "files/signals_linux.hpp"
#include "files/spool.hpp"
#include "files/temporary_name.hpp"

namespace {

constexpr char SYSTEM_TEMPORARY_DIRECTORY[] = "/tmp";
constexpr char SPOOL_PREFIX[] = ".envfill-spool-";
constexpr std::size_t SPOOL_SUFFIX_LENGTH = 12;
constexpr int SPOOL_NAME_ATTEMPTS = 100;
// The most that one kernel copy is asked to move; Linux moves at most
// about 2 GiB per call anyway.
constexpr std::size_t KERNEL_COPY_MAX = std::size_t{1} << 30;
// File systems that write every block of a file anew, so that overwriting
// one takes as much free space as the new text, whatever was reserved.
constexpr unsigned long COPY_ON_WRITE_FILE_SYSTEMS[] = {
    0x9123683EUL, // btrfs
    0x2FC12FC1UL, // zfs
    0xCA451A4EUL, // bcachefs
};

// The failure that made the caller give `descriptor` up, after closing it.
file_failure close_failing(int descriptor, int error)
{
    close(descriptor);
    return system_failure(error);
}

// A file system that cannot make unnamed files says so with one of these
// (EISDIR from kernels older than O_TMPFILE, which see a directory opened
// for writing).
bool refuses_unnamed_files(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A failure that says nothing of the place tried: the process or the
// system is short of descriptors or memory, and every other place would
// refuse alike.
bool short_of_resources(const file_failure &failure)
{
    return failure.system_error == EMFILE || failure.system_error == ENFILE || failure.system_error == ENOMEM;
}

// A file created under a fresh name in `holder` and removed at once. The
// name is created with O_EXCL and without following links, so a name
// planted in a shared directory is never opened; signals are held off
// until the name is gone, so that a signal cannot leave it behind.
file_failure open_named_spool(int holder, int &descriptor)
{
    char name[sizeof SPOOL_PREFIX + SPOOL_SUFFIX_LENGTH];
    std::memcpy(name, SPOOL_PREFIX, sizeof SPOOL_PREFIX - 1);
    std::uint64_t seed = temporary_name_seed();
    for (int attempt = 0; attempt < SPOOL_NAME_ATTEMPTS; ++attempt) {
        fill_temporary_suffix(name + sizeof SPOOL_PREFIX - 1, SPOOL_SUFFIX_LENGTH, seed, attempt,
                              TEMPORARY_NAME_ALPHABET);
        signals_blocked blocked;
        int created = openat(holder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (created == -1) {
            if (errno == EEXIST)
                continue;
            return system_failure(errno);
        }
        struct stat status {};
        if (unlinkat(holder, name, 0) != 0 || fstat(created, &status) != 0)
            return close_failing(created, errno);
        // In a directory that others may write, the file could have been
        // moved or linked elsewhere before the removal (which would then
        // have taken someone else's name): a spool that still has a name
        // anywhere is refused. So is one that others could have opened
        // while it had its name, as nothing written yet.
        if (status.st_nlink != 0)
            return close_failing(created, EEXIST);
        if ((status.st_mode & 077) != 0 || status.st_uid != geteuid()) {
            close(created);
            return own_failure(SPOOL_MODE_NOT_KEPT);
        }
        descriptor = created;
        return NO_FAILURE;
    }
    return system_failure(EEXIST);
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

copy_end copy_with(kernel_copy copy, int spool_descriptor, off_t &offset, off_t length, int destination, int &error)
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
        if (errno == EINTR || wait_until_ready(destination, true))
            continue;
        error = errno;
        return copy_unsupported(error) ? copy_end::Unsupported : copy_end::Failed;
    }
    return copy_end::Done;
}

file_failure copy_through_buffer(int spool_descriptor, off_t offset, int destination, char *buffer,
                                 std::size_t buffer_size)
{
    for (;;) {
        ssize_t got = pread(spool_descriptor, buffer, buffer_size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return system_failure(errno);
        if (got == 0)
            return NO_FAILURE;
        if (!write_all(destination, buffer, static_cast<std::size_t>(got)))
            return system_failure(errno);
        offset += got;
    }
}

bool writes_blocks_anew(const struct statfs &file_system)
{
    auto type = static_cast<unsigned long>(file_system.f_type);
    return std::any_of(std::begin(COPY_ON_WRITE_FILE_SYSTEMS), std::end(COPY_ON_WRITE_FILE_SYSTEMS),
                       [type](unsigned long known) { return known == type; });
}

// Whether the free space holds `blocks` more blocks of `file_system`.
file_failure room_for(const struct statfs &file_system, unsigned long long blocks)
{
    return static_cast<unsigned long long>(file_system.f_bavail) >= blocks ? NO_FAILURE : system_failure(ENOSPC);
}

unsigned long long blocks_of(unsigned long long bytes, const struct statfs &file_system)
{
    auto block = static_cast<unsigned long long>(file_system.f_bsize);
    return block == 0 ? 0 : (bytes + block - 1) / block;
}

// Makes sure that `length` bytes from the start of `target` can be written
// without running out of space, before the first byte is overwritten.
// Elsewhere the blocks are reserved without changing what the file holds
// or its size; a file system that writes every block anew needs free
// space for all of them instead, whatever the file holds now. One that
// can reserve nothing (exFAT through FUSE, ext4's files without extents,
// some network file systems) overwrites the blocks the file has in place,
// and needs free space for those that the new text adds.
file_failure reserve_space(int target, off_t length)
{
    if (length == 0)
        return NO_FAILURE;
    struct statfs file_system {};
    // A file kept out of copy-on-write (chattr +C) is overwritten in its
    // own blocks, which a reservation holds.
    int attributes = 0;
    bool kept_in_place = ioctl(target, FS_IOC_GETFLAGS, &attributes) == 0 && (attributes & FS_NOCOW_FL) != 0;
    bool told = fstatfs(target, &file_system) == 0;
    auto wanted = static_cast<unsigned long long>(length);
    if (!kept_in_place && told && writes_blocks_anew(file_system))
        return room_for(file_system, blocks_of(wanted, file_system));
    if (fallocate(target, FALLOC_FL_KEEP_SIZE, 0, length) == 0)
        return NO_FAILURE;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
        return system_failure(errno);
    struct stat status;
    if (!told || fstat(target, &status) != 0)
        return NO_FAILURE;
    unsigned long long held = blocks_of(static_cast<unsigned long long>(status.st_size), file_system);
    unsigned long long needed = blocks_of(wanted, file_system);
    return needed > held ? room_for(file_system, needed - held) : NO_FAILURE;
}

} // namespace

file_failure open_spool_in(const char *directory, int &descriptor)
{
    int holder = openat(AT_FDCWD, directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (holder == -1)
        return system_failure(errno);
    // O_EXCL keeps the unnamed file from ever being given a name.
    file_failure failure = NO_FAILURE;
    descriptor = openat(holder, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor == -1) {
        failure = refuses_unnamed_files(errno) ? open_named_spool(holder, descriptor) : system_failure(errno);
    }
    close(holder);
    return failure;
}

file_failure open_memory_spool(int &descriptor)
{
    descriptor = memfd_create("envfill-spool", MFD_CLOEXEC);
    return descriptor == -1 ? system_failure(errno) : NO_FAILURE;
}

file_failure open_spool(const char *temporary_directory, bool memory_allowed, spool &opened)
{
    int descriptor = -1;
    file_failure failure = own_failure(NO_USABLE_TEMPORARY_DIRECTORY);
    if (temporary_directory != nullptr && *temporary_directory != '\0')
        failure = open_spool_in(temporary_directory, descriptor);
    if (failed(failure) && !short_of_resources(failure))
        failure = open_spool_in(SYSTEM_TEMPORARY_DIRECTORY, descriptor);
    if (!failed(failure)) {
        // The file size limit counts the spool too; a write beyond it
        // fails and is told, instead of ending the run.
        std::signal(SIGXFSZ, SIG_IGN);
        opened = {descriptor, spool_place::TemporaryDirectory};
        return NO_FAILURE;
    }
    if (short_of_resources(failure))
        return failure;
    if (!memory_allowed)
        return own_failure(NO_USABLE_TEMPORARY_DIRECTORY);
    failure = open_memory_spool(descriptor);
    if (!failed(failure))
        opened = {descriptor, spool_place::Memory};
    return failure;
}

file_failure copy_spool(int spool_descriptor, int destination, char *buffer, std::size_t buffer_size)
{
    struct stat spool_status;
    struct stat destination_status;
    if (fstat(spool_descriptor, &spool_status) != 0 || fstat(destination, &destination_status) != 0)
        return system_failure(errno);
    off_t offset = 0;
    int error = 0;
    copy_end end = copy_end::Unsupported;
    // copy_file_range lets the file system share or copy blocks on its own
    // side; sendfile serves every other destination, pipes and sockets
    // among them.
    if (S_ISREG(destination_status.st_mode))
        end = copy_with(copy_by_range, spool_descriptor, offset, spool_status.st_size, destination, error);
    if (end == copy_end::Unsupported)
        end = copy_with(copy_by_sendfile, spool_descriptor, offset, spool_status.st_size, destination, error);
    if (end == copy_end::Unsupported)
        return copy_through_buffer(spool_descriptor, offset, destination, buffer, buffer_size);
    return end == copy_end::Done ? NO_FAILURE : system_failure(error);
}

file_failure hand_on_spool(int spool_descriptor, int destination, char *buffer, std::size_t buffer_size)
{
    // A signal that ended the run part way would hand a reader (a
    // configuration loader, `kubectl apply -f -`) a text cut anywhere, with
    // nothing to say so; held off, it ends the run once the text is whole.
    signals_blocked blocked;
    return copy_spool(spool_descriptor, destination, buffer, buffer_size);
}

file_failure copy_spool_into(int spool_descriptor, int directory, const char *name, const file_identity &decided,
                             char *buffer, std::size_t buffer_size)
{
    struct stat spool_status;
    if (fstat(spool_descriptor, &spool_status) != 0)
        return system_failure(errno);
    // Not blocking, so that a FIFO put in the file's place cannot keep the
    // open waiting for a reader; not following, so that a link cannot lead
    // the copy elsewhere.
    int target = openat(directory, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (target == -1)
        return errno == ELOOP || errno == ENXIO ? own_failure(ANOTHER_FILE_IN_ITS_PLACE) : system_failure(errno);
    struct stat target_status;
    if (fstat(target, &target_status) != 0)
        return close_failing(target, errno);
    if (!S_ISREG(target_status.st_mode) || !is_identity(target_status, decided)) {
        close(target);
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    }
    int flags = fcntl(target, F_GETFL);
    if (flags == -1 || fcntl(target, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return close_failing(target, errno);
    file_failure failure = reserve_space(target, spool_status.st_size);
    if (failed(failure)) {
        close(target);
        return failure;
    }
    {
        // A signal that ends the run part way would leave the file half
        // old and half new without a word; held off, it ends the run once
        // the file is whole.
        signals_blocked blocked;
        failure = copy_spool(spool_descriptor, target, buffer, buffer_size);
        if (!failed(failure) && (ftruncate(target, spool_status.st_size) != 0 || fsync(target) != 0))
            failure = system_failure(errno);
    }
    if (failed(failure)) {
        close(target);
        return failure;
    }
    return close(target) == 0 ? NO_FAILURE : system_failure(errno);
}
