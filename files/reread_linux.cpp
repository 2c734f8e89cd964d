// Reading a template again on Linux: fstat's size and times, lseek.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "files/reread.hpp"

bool version_of_regular(int descriptor, file_version &version)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    // The change time moves even when a program sets the modification time back after a write, so
    // both are kept.
    version = {status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
               status.st_ctim.tv_nsec};
    return true;
}

long peek_at_start(int descriptor, char *buffer, unsigned long size)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    // Only an interrupted read goes round again, from offset 0 as before.
    for (;;) {
        ssize_t got = pread(descriptor, buffer, size, 0);
        if (got >= 0 || errno != EINTR)
            return got >= 0 ? static_cast<long>(got) : 0;
    }
}

bool rewind_descriptor(int descriptor)
{
    // lseek returns the new offset, so 0 means success; a pipe gives -1.
    return lseek(descriptor, 0, SEEK_SET) == 0;
}
