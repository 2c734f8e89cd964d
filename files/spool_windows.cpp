// Spools for Windows: a file in the system's temporary directory that no
// one else may open and that the system deletes when its last handle
// closes, the process's end included, however the process ends.
#ifdef _WIN32

// The run-time's own switch for rand_s, which asks the system's random
// source.
#define _CRT_RAND_S // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "files/io.hpp"
#include "files/spool.hpp"

namespace {

constexpr DWORD DIRECTORY_PATH_SIZE = MAX_PATH + 1;
constexpr char SPOOL_PREFIX[] = ".envfill-spool-";
constexpr int SPOOL_SUFFIX_LENGTH = 12;
constexpr int SPOOL_NAME_ATTEMPTS = 100;
// File names compare without regard to case, so letters of one case only.
constexpr char SPOOL_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// The errno that tells the same reason as a Windows error code.
int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    default:
        return EIO;
    }
}

std::uint64_t name_seed()
{
    unsigned int high = 0;
    unsigned int low = 0;
    if (rand_s(&high) == 0 && rand_s(&low) == 0)
        return (std::uint64_t{high} << 32) | low;
    return (std::uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount64();
}

void fill_suffix(char *suffix, std::uint64_t value)
{
    for (int i = 0; i < SPOOL_SUFFIX_LENGTH; ++i) {
        suffix[i] = SPOOL_ALPHABET[value % (sizeof SPOOL_ALPHABET - 1)];
        value /= sizeof SPOOL_ALPHABET - 1;
    }
    suffix[SPOOL_SUFFIX_LENGTH] = '\0';
}

} // namespace

file_failure open_spool_in(const char *directory, int &descriptor)
{
    char path[MAX_PATH + sizeof SPOOL_PREFIX + SPOOL_SUFFIX_LENGTH + 2];
    std::size_t length = std::strlen(directory);
    bool separated = length > 0 && (directory[length - 1] == '\\' || directory[length - 1] == '/');
    int written = std::snprintf(path, sizeof path, "%s%s%s", directory, separated ? "" : "\\", SPOOL_PREFIX);
    if (written < 0 || static_cast<std::size_t>(written) + SPOOL_SUFFIX_LENGTH >= sizeof path) {
        return system_failure(ENAMETOOLONG);
    }
    std::uint64_t seed = name_seed();
    for (int attempt = 0; attempt < SPOOL_NAME_ATTEMPTS; ++attempt) {
        fill_suffix(path + written, seed + static_cast<std::uint64_t>(attempt) * 7919);
        HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
            return system_failure(errno_of(error));
        }
        // Binary: the bytes are written as the run made them, and line ends
        // are translated once, on the way to the destination.
        descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
        if (descriptor != -1)
            return NO_FAILURE;
        int failure = errno;
        CloseHandle(file);
        return system_failure(failure);
    }
    return system_failure(EEXIST);
}

file_failure open_memory_spool(int &descriptor)
{
    descriptor = -1;
    return system_failure(ENOSYS);
}

file_failure open_spool(const char * /*temporary_directory*/, bool /*memory_allowed*/, spool &opened)
{
    char directory[DIRECTORY_PATH_SIZE];
    DWORD length = GetTempPathA(sizeof directory, directory);
    if (length == 0 || length >= sizeof directory)
        return system_failure(length == 0 ? errno_of(GetLastError()) : ENAMETOOLONG);
    int descriptor = -1;
    file_failure failure = open_spool_in(directory, descriptor);
    if (!failed(failure))
        opened = {descriptor, spool_place::TemporaryDirectory};
    return failure;
}

file_failure copy_spool(int spool_descriptor, int destination, char *buffer, std::size_t buffer_size)
{
    if (_lseeki64(spool_descriptor, 0, SEEK_SET) == -1)
        return system_failure(errno);
    unsigned int piece = buffer_size > INT_MAX ? INT_MAX : static_cast<unsigned int>(buffer_size);
    for (;;) {
        int got = _read(spool_descriptor, buffer, piece);
        if (got < 0)
            return system_failure(errno);
        if (got == 0)
            return NO_FAILURE;
        if (!write_all(destination, buffer, static_cast<std::size_t>(got)))
            return system_failure(errno);
    }
}

file_failure hand_on_spool(int spool_descriptor, int destination, char *buffer, std::size_t buffer_size)
{
    return copy_spool(spool_descriptor, destination, buffer, buffer_size);
}

// The file is opened in text mode, as every output is, so that its line
// ends are CR LF; where the copy ends, not the spool's length, is where the
// file is cut.
file_failure copy_spool_into(int spool_descriptor, int /*directory*/, const char *name, const file_identity &decided,
                             char *buffer, std::size_t buffer_size)
{
    int target = _open(name, _O_WRONLY | _O_TEXT);
    if (target == -1)
        return system_failure(errno);
    file_identity found{};
    if (!identify_descriptor(target, found) || found.kind != file_kind::Regular || !same_file(found, decided)) {
        _close(target);
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    }
    file_failure failure = copy_spool(spool_descriptor, target, buffer, buffer_size);
    long long end = failed(failure) ? -1 : _lseeki64(target, 0, SEEK_CUR);
    if (!failed(failure) && (end < 0 || _chsize_s(target, end) != 0 || _commit(target) != 0))
        failure = system_failure(errno);
    if (failed(failure)) {
        _close(target);
        return failure;
    }
    return _close(target) == 0 ? NO_FAILURE : system_failure(errno);
}

#endif
