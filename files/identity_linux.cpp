// What tells one file from another on Linux: its device and inode.
#include <fcntl.h>
#include <sys/stat.h>

#include "files/internal_linux.hpp"

bool path_leads_to_descriptor(const char *path, int descriptor)
{
    struct stat open_status;
    struct stat named_status;
    return fstat(descriptor, &open_status) == 0 && S_ISREG(open_status.st_mode) &&
           fstatat(AT_FDCWD, path, &named_status, 0) == 0 && same_status(open_status, named_status);
}

bool identify_descriptor(int descriptor, file_identity &identity)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return false;
    identity = identity_of(status);
    return true;
}
