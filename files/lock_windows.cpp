// The protocol of every write to a named target on Windows: a lock on a
// byte range far past the end of any file, so that it refuses no reader
// and no writer that is not a run of the tool, waited for a while only;
// the name checked after the lock and before success.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>

#include "files/internal_windows.hpp"

race_hook race_seam = nullptr;

namespace {

// The last bytes a file's offsets can name.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;
constexpr DWORD LOCK_OFFSET_LOW = 0xFFFFFFF0;
constexpr DWORD LOCK_PAUSE_MAX_MILLISECONDS = 50;
// How often the name is followed to a file that another run left there
// before the run gives up.
constexpr int RELOCK_ATTEMPTS = 16;

// Opens the regular file at `place` with `access` (O_RDONLY or O_WRONLY)
// as a descriptor in text mode, sharing it with every other program.
file_failure open_with_access(const resolved_place &place, int access, int &descriptor)
{
    static wchar_t wide[WIDE_PATH_SIZE];
    descriptor = -1;
    if (!wide_path(place.name, wide, WIDE_PATH_SIZE))
        return system_failure(errno);
    DWORD wanted = access == O_WRONLY ? GENERIC_WRITE : GENERIC_READ;
    HANDLE file = CreateFileW(wide, wanted, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return system_failure(errno_of(GetLastError()));
    return descriptor_for(file, access, descriptor);
}

} // namespace

ULONGLONG deadline_after(int seconds)
{
    return GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
}

file_failure lock_handle(HANDLE file, ULONGLONG deadline)
{
    DWORD pause = 1;
    for (;;) {
        OVERLAPPED range{};
        range.Offset = LOCK_OFFSET_LOW;
        range.OffsetHigh = LOCK_OFFSET_HIGH;
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range) != 0)
            return NO_FAILURE;
        DWORD error = GetLastError();
        // A file system without locks has nobody to wait for.
        if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)
            return NO_FAILURE;
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
            return system_failure(errno_of(error));
        if (GetTickCount64() >= deadline)
            return own_failure(LOCK_HELD);
        Sleep(pause);
        pause = std::min(pause * 2, LOCK_PAUSE_MAX_MILLISECONDS);
    }
}

file_failure lock_file(int descriptor, int seconds)
{
    HANDLE file = handle_of(descriptor);
    if (file == INVALID_HANDLE_VALUE)
        return system_failure(EBADF);
    return lock_handle(file, deadline_after(seconds));
}

file_failure lock_target(resolved_place &place, int access, int &descriptor)
{
    ULONGLONG deadline = deadline_after(LOCK_WAIT_SECONDS);
    for (int attempt = 0; attempt < RELOCK_ATTEMPTS; ++attempt) {
        HANDLE file = handle_of(descriptor);
        if (file == INVALID_HANDLE_VALUE)
            return system_failure(EBADF);
        file_failure failure = lock_handle(file, deadline);
        if (failed(failure))
            return failure;
        at_race_point(race_point::AfterLock);
        file_identity locked{};
        file_identity named{};
        if (!query_identity(file, locked) || !identify_path(place.name, named) || named.kind != file_kind::Regular)
            return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
        if (same_file(named, locked))
            return NO_FAILURE;
        // The run that held the lock put a new file in its place: that one
        // is the target now, and is locked in its turn.
        int next = -1;
        failure = open_with_access(place, access, next);
        if (failed(failure))
            return failure;
        _close(descriptor);
        descriptor = next;
        place.identity = named;
    }
    return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
}

file_failure check_target(const resolved_place &place, int descriptor)
{
    file_identity opened{};
    file_identity named{};
    if (!identify_descriptor(descriptor, opened) || !identify_path(place.name, named) || !same_file(named, opened))
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    return NO_FAILURE;
}

file_failure empty_target(int descriptor)
{
    file_identity opened{};
    if (!identify_descriptor(descriptor, opened))
        return system_failure(EBADF);
    if (opened.kind != file_kind::Regular || _filelengthi64(descriptor) == 0)
        return NO_FAILURE;
    return _chsize_s(descriptor, 0) == 0 ? NO_FAILURE : system_failure(errno);
}

file_failure lock_in_order(int *descriptors, std::size_t count, int seconds)
{
    auto before = [](int first, int second) {
        file_identity a{};
        file_identity b{};
        identify_descriptor(first, a);
        identify_descriptor(second, b);
        return a.device != b.device ? a.device < b.device : a.file < b.file;
    };
    std::sort(descriptors, descriptors + count, before);
    ULONGLONG deadline = deadline_after(seconds);
    for (std::size_t i = 0; i < count; ++i) {
        HANDLE file = handle_of(descriptors[i]);
        if (file == INVALID_HANDLE_VALUE)
            return system_failure(EBADF);
        file_failure failure = lock_handle(file, deadline);
        if (failed(failure))
            return failure;
    }
    return NO_FAILURE;
}

file_failure open_target_for_lock(const resolved_place &place, int &descriptor)
{
    file_failure failure = open_with_access(place, O_RDONLY, descriptor);
    // A file the user may not read is locked only at the end.
    if (failure.system_error == EACCES && GetLastError() == ERROR_ACCESS_DENIED)
        return NO_FAILURE;
    return failure;
}

file_failure open_and_lock_target(resolved_place &place, int access, int &descriptor)
{
    file_failure failure = open_with_access(place, access, descriptor);
    return failed(failure) ? failure : lock_target(place, access, descriptor);
}
