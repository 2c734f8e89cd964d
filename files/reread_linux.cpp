// Reading a template again on Linux: fstat's size and times, lseek.
#include <sys/stat.h>
#include <unistd.h>

#include "files/reread.hpp"

bool version_of_regular(int descriptor, file_version &version)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    version = {status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
               status.st_ctim.tv_nsec};
    return true;
}

bool rewind_descriptor(int descriptor)
{
    return lseek(descriptor, 0, SEEK_SET) == 0;
}
