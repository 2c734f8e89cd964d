// File-system services for POSIX systems.
#ifndef _WIN32

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "front/files.hpp"

const char *executable_path()
{
    static char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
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
        // The lowest free descriptor is the one being filled.
        int placeholder = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (placeholder != descriptor && placeholder != -1)
            close(placeholder);
    }
    return output_closed;
}

bool same_file(const char *first, const char *second)
{
    struct stat first_status;
    struct stat second_status;
    return stat(first, &first_status) == 0 && stat(second, &second_status) == 0 &&
           first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
}

int create_replacement(const char *path, char *temporary_path, char *target_path, std::size_t size)
{
    char resolved[PATH_MAX];
    struct stat status;
    if (realpath(path, resolved) == nullptr || stat(resolved, &status) != 0)
        return -1;
    const char *last_slash = std::strrchr(resolved, '/');
    int directory_length = static_cast<int>(last_slash - resolved);
    int written = std::snprintf(temporary_path, size, "%.*s/.envfill-XXXXXX", directory_length, resolved);
    std::size_t target_length = std::strlen(resolved);
    if (written < 0 || static_cast<std::size_t>(written) >= size || target_length >= size)
        return -1;
    std::memcpy(target_path, resolved, target_length + 1);
    int descriptor = mkstemp(temporary_path);
    if (descriptor == -1)
        return -1;
    if (fchmod(descriptor, status.st_mode & 07777) != 0) {
        close(descriptor);
        unlink(temporary_path);
        return -1;
    }
    return descriptor;
}

bool install_replacement(int descriptor, const char *temporary_path, const char *target_path)
{
    bool installed = fsync(descriptor) == 0;
    installed = close(descriptor) == 0 && installed;
    return installed && rename(temporary_path, target_path) == 0;
}

#endif
