// What the Linux files of this module share among themselves: how a
// file's status reads as an identity, the lock that runs writing one file
// take, and the bookkeeping of the new file that a signal removes. Nothing
// outside files/ includes it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "files/files.hpp"
#include "files/lock.hpp"

// Names are opened, looked at and renamed through the calls that take a
// directory (openat, fstatat, readlinkat, renameat2), AT_FDCWD where the
// name is the process's own: each further C library function that the
// tool calls costs the binary a symbol, its name and a fix-up.
inline constexpr int PATH_ONLY = O_PATH | O_NOFOLLOW | O_CLOEXEC;

inline file_kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return file_kind::Regular;
    if (S_ISCHR(mode))
        return file_kind::CharacterDevice;
    if (S_ISFIFO(mode))
        return file_kind::Fifo;
    if (S_ISDIR(mode))
        return file_kind::Directory;
    return file_kind::Other;
}

inline file_identity identity_of(const struct stat &status)
{
    return {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino),
            kind_of(status.st_mode)};
}

inline bool same_status(const struct stat &first, const struct stat &second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

inline bool is_identity(const struct stat &status, const file_identity &identity)
{
    return identity.kind != file_kind::Missing && static_cast<unsigned long long>(status.st_dev) == identity.device &&
           static_cast<unsigned long long>(status.st_ino) == identity.file;
}

// A sticky directory that anyone may write: anyone may have put a name
// there, and only their own files are safe to follow or write into.
inline bool is_shared_sticky(const struct stat &directory_status)
{
    return (directory_status.st_mode & S_ISVTX) != 0 && (directory_status.st_mode & S_IWOTH) != 0;
}

// Waits until `descriptor` is ready when the call that just failed said
// "try again" because someone else made it non-blocking; false, errno
// untouched, for any other failure (io_linux.cpp).
bool wait_until_ready(int descriptor, bool for_writing);

// Opens the file that exists at `place` with `access`, without creating
// anything, and keeps it only if it is `expected` (or, for nullptr, a
// regular file) and not someone else's file in a shared sticky directory,
// as decided from what is open (open_linux.cpp).
file_failure open_existing_at(const resolved_place &place, const file_identity *expected, int access, int &descriptor);

// The new file's owner, group, mode and extended attributes, taken from
// the target as it is now, under its lock (attributes_linux.cpp).
file_failure carry_over_ownership(file_replacement &record);

// From here until the replacement is installed or discarded, every signal
// that would end the process removes the new file first
// (cleanup_linux.cpp).
void guard_against_signals();

// Records the new file `name` in `directory` as the one a signal removes;
// called with signals blocked. disarm_removal forgets it: the name has
// gone, or holds what is not the run's to remove.
void arm_removal(int directory, const char *name);
void disarm_removal();
